// What the service says about the camera: its names, its scopes, and the
// tokens of the one profile, PTZ node and configuration it has.
#pragma once

inline constexpr char kManufacturer[] = "ptz-handler";
inline constexpr char kModel[] = "PTZ camera";
inline constexpr char kFirmwareVersion[] = "1.0";
inline constexpr char kHardwareId[] = "ptz-camera";

inline constexpr char kProfileToken[] = "ptz_profile";
inline constexpr char kPtzNodeToken[] = "ptz_node";
inline constexpr char kPtzConfigurationToken[] = "ptz_configuration";
inline constexpr char kVideoSourceToken[] = "video_source";
inline constexpr char kVideoSourceConfigurationToken[] = "video_source_configuration";
inline constexpr char kVideoEncoderConfigurationToken[] = "video_encoder_configuration";

// What the camera is, for a recorder looking for one: GetScopes lists
// them, and discovery answers with them.
inline constexpr const char *kScopes[] = {
    "onvif://www.onvif.org/type/ptz",
    "onvif://www.onvif.org/hardware/ptz-camera",
    "onvif://www.onvif.org/name/ptz-handler",
};

// The camera's picture, in which a click-to-centre move is measured.
inline constexpr int kPictureWidth = 640;
inline constexpr int kPictureHeight = 360;
// Its frame rate, as a video source and its encoder declare it.
inline constexpr int kPictureFrameRate = 25;
