// castora: the desktop publishing client.
#include "castora/castora.h"
#include "castora/command_line.h"
#include "foundation/settings_location.h"

int main(int argc, char** argv) {
    // Help, version and argument errors need no display: they are answered before the application starts.
    CommandLine commandLine = readCommandLine(argc, argv);
    if (commandLine.exitCode)
        return *commandLine.exitCode;
    setSettingsPlace(settingsPlaceForStart(commandLine.userSettings));
    return castoraMain(argc, argv);
}
