// SPDX-License-Identifier: GPL-3.0-or-later
// Where the settings file lives: the current directory, or the user's configuration folder
// ${XDG_CONFIG_HOME:-~/.config}/castora/ that a desktop program keeps its settings in.
#pragma once

#include <string>

enum class SettingsPlace {
    CurrentDirectory,  // "novaret_castora_settings.txt" in the current directory (the default)
    UserConfig,        // the same file name in userSettingsFolder()
};

// The place a program start uses: the user's configuration folder when asked for (the menu entry asks);
// otherwise the current directory when it holds the settings file, else the user's configuration folder.
SettingsPlace settingsPlaceForStart(bool userConfigAsked);

// Chooses the place for this process. Called once before the settings are loaded.
void setSettingsPlace(SettingsPlace place);
SettingsPlace settingsPlace();

// $XDG_CONFIG_HOME/castora when that variable holds an absolute path, else $HOME/.config/castora (the
// home folder from the password database when HOME is unset). Empty when no home folder is known.
std::string userSettingsFolder();

// The settings file at the chosen place: a relative name for the current directory, else an absolute path.
std::string settingsFilePath();

// Before a save: makes the missing folders of the user's configuration place with mode 0700. True at once
// for the current directory; false with errno set when a folder cannot be made or no home is known.
bool prepareSettingsFolder();
