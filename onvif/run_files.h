// Files in the run folder (PTZ_ONVIF_RUN_DIR), made when missing, for the
// service's user only.
#pragma once

// Opens (creating) the file `name` in the run folder for reading and
// writing; -1, with a log line, when it cannot.
int OpenRunFile(const char *name);
