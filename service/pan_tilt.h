// Absolute ("pan", "tilt") and relative ("panby", "tiltby") head moves.
// Each move takes two parameters: the pan half is stored, and the tilt half
// sends both, with whatever pan was stored last in this process.
#pragma once

#include "service/text.h"

// caPan, caPanBy and the Handle... names are kept on purpose: docs/glossary.md.
extern char caPan[kTextSize];   // pending absolute pan, degrees, "%f"
extern char caPanBy[kTextSize]; // pending relative pan, as received

// The angles the absolute move sends, in degrees, from the value texts.
float AbsolutePanDegrees(const char *value);
float AbsoluteTiltDegrees(const char *value);

void HandleAbsolutePosition_Pan(const char *value);
void HandleAbsolutePosition_Tilt(const char *value);
void HandleRelativePosition_Pan(const char *value);
void HandleRelativePosition_Tilt(const char *value);
