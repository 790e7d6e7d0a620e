// castora: the desktop publishing client.
#include <QGuiApplication>

#include "castora/castora.h"
#include "castora/command_line.h"
#include "foundation/settings_location.h"

int main(int argc, char** argv) {
    // Help, version and argument errors need no display: they are answered before the application starts.
    CommandLine commandLine = readCommandLine(argc, argv);
    if (commandLine.exitCode)
        return *commandLine.exitCode;
    setSettingsPlace(settingsPlaceForStart(commandLine.userSettings));
    // Desktops match the window to the menu entry (its name and icon) by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral(CASTORA_APP_ID));
    return castoraMain(argc, argv);
}
