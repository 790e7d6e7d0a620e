// SPDX-License-Identifier: GPL-3.0-or-later
// castora: the desktop publishing client.
#include <QGuiApplication>

#include "castora/castora.h"
#include "castora/command_line.h"
#include "foundation/log.h"
#include "foundation/settings_location.h"

// The log is opened below, once the command line says the client will run: help, version and argument
// errors leave the previous run's log as it was.
bool logOpenedByProgram() {
    return true;
}

int main(int argc, char** argv) {
    // Help, version and argument errors need no display: they are answered before the application starts.
    CommandLine commandLine = readCommandLine(argc, argv);
    if (commandLine.exitCode)
        return *commandLine.exitCode;
    openProgramLog();
    setSettingsPlace(settingsPlaceForStart(commandLine.userSettings));
    // Desktops match the window to the menu entry (its name and icon) by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(CASTORA_APP_ID));
    return castoraMain(argc, argv);
}
