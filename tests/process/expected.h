// What the handler answers and what the camera receives, written out once
// for every test that drives the handler (process, fault, long-life and load).
#pragma once

#include <string>
#include <vector>

// The request limits (kMaxQueryBytes, kMaxBodyBytes, kMaxPairs): the handler's own.
#include "service/request_params.h"

const std::string kHeader = "Content-Type:text/plain\r\n\r\n";
const std::string kOk = kHeader + "OK\r\n";

inline std::string report_response(const std::string& pan, const std::string& tilt, const std::string& zoom)
{
    return kHeader + "pan=" + pan + "\r\ntilt=-" + tilt + "\r\nzoom=" + zoom + "\r\nOK\r\n";
}

// A request the handler will not carry out: status line, header, one line of reason.
inline std::string refusal(const std::string& status, const std::string& reason)
{
    return "Status: " + status + "\r\n" + kHeader + reason + "\r\n";
}

// key, NUL, value: one configuration datagram.
inline std::string conf_datagram(const std::string& key, const std::string& value)
{
    return key + std::string(1, '\0') + value;
}

inline std::string absolute_move(const std::string& value)
{
    return conf_datagram("pt.action.move.absolute", value);
}

inline std::string relative_move(const std::string& value) { return conf_datagram("pt.click_on_center", value); }

// What every position report sends before it reads the record.
inline std::vector<std::string> zoom_stop()
{
    return {conf_datagram("lens.zoom_in", "0"), conf_datagram("lens.zoom_out", "0")};
}
