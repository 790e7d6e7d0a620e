// SPDX-License-Identifier: GPL-3.0-or-later
// The settings file "novaret_castora_settings.txt" (in the folder settings_location.h chooses): key=value
// lines, CR LF.
#pragma once

#include <map>
#include <string>

using SettingsMap = std::map<std::string, std::string>;

constexpr const char* kSettingsFileName = "novaret_castora_settings.txt";

// Empty map: loads the file into it (true whether or not the file exists; the first occurrence of a
// key wins). Non-empty map: rewrites the file whole with the map's entries; false when the file cannot
// be opened or written. Called on the window thread only.
bool configuration(SettingsMap& settings);

// The folder the last load or save refused because other users can write it (or a folder above it that
// is not sticky), or another user owns it; empty when the folder was accepted. Nothing is read from or
// written into a refused folder, and configuration() returns false with errno EPERM.
std::string refusedSettingsFolder();

// The process-wide settings map, owned by the shell.
extern SettingsMap settingsMap;
