// Compiled by the RoomWalls tests with zelkorctl's include path: the configuration file's reader
// is the one piece of the daemon's configuration the tool reaches.
#include "settings/settings.h"

zelkor::DaemonSettings read(const zelkor::Value& doc) { return zelkor::parse_settings(doc, "-"); }
