// Common ground of the process tests: a private temp dir, a fake camera whose
// socket lives there, an empty zoom queue, and no child left behind.
#pragma once

#include "fake_camera.h"
#include "handler_process.h"
#include "zoom_queue.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

const std::string kHeader = "Content-Type:text/plain\r\n\r\n";
const std::string kOk = kHeader + "OK\r\n";

inline std::string report_response(const std::string& pan, const std::string& tilt, const std::string& zoom)
{
    return kHeader + "pan=" + pan + "\r\ntilt=-" + tilt + "\r\nzoom=" + zoom + "\r\nOK\r\n";
}

inline std::string error_response(const std::string& status, const std::string& reason)
{
    return "Status: " + status + "\r\nContent-Type:text/plain\r\n\r\n" + reason + "\r\n";
}

inline std::string absolute_move(const std::string& value)
{
    return conf_datagram("pt.action.move.absolute", value);
}

inline std::string relative_move(const std::string& value) { return conf_datagram("pt.click_on_center", value); }

// What every position report sends before it reads the record.
inline std::vector<std::string> zoom_stop() { return {conf_datagram("lens.zoom_in", "0"), conf_datagram("lens.zoom_out", "0")}; }

// Datagrams shown readably in failure messages: the NUL as "\0".
std::string shown(const std::vector<std::string>& datagrams);


// Removes records and temp dirs left by test processes that were killed
// before they could clean up (a CTest timeout, say).
void remove_stale_test_files();

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A path inside the test's temp dir.
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::vector<std::string> camera_env() const { return fake_camera_env(camera); }

    std::string dir;
    FakeCamera camera;
};
