// What the ONVIF unit tests share: a request made up in memory and served
// whole, the service's folders in a fresh temporary place, the recording
// platform of the handler's unit tests behind it.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "onvif/onvif_io.h"
#include "platform/camera_info.h"
#include "tests/support/recording_platform.h"

struct OnvifExchange {
    std::map<std::string, std::string> vars;
    std::string body;
    size_t bodyRead = 0;
    std::string answer;
};

// The envelope around one operation, with an optional header.
std::string Envelope(const std::string &operation, const std::string &header = "");
// An operation of a service: "ptz", "media" or "device".
std::string Operation(const std::string &service, const std::string &name, const std::string &inside = "");

class OnvifTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // POSTs `body` as SOAP 1.2 and returns the whole answer (CGI header
    // lines, a blank line, the envelope).
    std::string Post(const std::string &body, const std::map<std::string, std::string> &more = {});
    std::string Serve(OnvifExchange exchange);

    CameraInfo record{};
    std::string folder; // holds state/, run/
    int64_t now = 0;    // the clock the login is checked against
};

// The HTTP status of an answer ("200", "400", ...).
std::string StatusOf(const std::string &answer);
