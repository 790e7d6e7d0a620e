// SPDX-License-Identifier: GPL-3.0-or-later
// The program's command line.
#include "castora/command_line.h"

#include <QCommandLineParser>
#include <QStringList>
#include <cstdio>

namespace {

// Options the Qt application object reads itself; accepted here so that they reach it.
struct QtOption {
    // The option's long name as it is registered with the parser, without dashes.
    const char* name;
    // True when the option consumes the following argument as its value; false for bare switches
    // such as reverse or sync.
    bool takesValue;
};
// Each entry is added to the parser as hidden, so these options are accepted instead of rejected
// as unknown, and --help does not list them.
constexpr QtOption kQtOptions[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"display", true},
    {"geometry", true},
    {"qwindowgeometry", true},
    {"title", true},
    {"qwindowtitle", true},
    {"qwindowicon", true},
    {"name", true},
    {"style", true},
    {"stylesheet", true},
    {"session", true},
    {"visual", true},
    {"reverse", false},
    {"sync", false},
    {"nograb", false},
    {"dograb", false},
    {"widgetcount", false},
};

// Printed by --version after the version line.
constexpr char kLicenceNotice[] =
    "Copyright (C) 2026 the Castora developers.\n"
    "License GPL-3.0-or-later: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Writes the text as UTF-8 bytes straight to the stream and flushes at once, so the message is out
// before the caller goes on to exit with the returned code.
void print(FILE* to, const QString& text) {
    QByteArray bytes = text.toUtf8();
    fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), to);
    fflush(to);
}

}  // namespace

// Parses without an application object. An exitCode of 2 means a usage error and 0 means help or
// version was printed; on success only userSettings is set, and exitCode keeps the struct's
// default.
CommandLine readCommandLine(int argc, char** argv) {
    QStringList args;
    // argv[0] stays in the list because parse treats the first element as the program name and
    // skips it.
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QString program = QStringLiteral("castora");

    QCommandLineParser parser;
    // A single-dash word such as -platform or -reverse is read as a long option, so Qt's own
    // spellings match the entries below. -h and -v still match their one-letter names.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Castora: desktop publishing client of a live-video web service. Shows the camera's preview, checks\n"
        "the publication key with the service, then publishes camera and microphone as H.264 and AAC in\n"
        "FLV over RTMP.\n"
        "\n"
        "Settings (publication key, camera, microphone) are kept in novaret_castora_settings.txt: in the\n"
        "current folder when it holds that file, otherwise in ${XDG_CONFIG_HOME:-~/.config}/castora/.\n"
        "The log is $TMPDIR/nvcastora.log (/tmp without TMPDIR); when that file is refused (another user's,\n"
        "a link), $XDG_RUNTIME_DIR/nvcastora.log or ~/.cache/castora/nvcastora.log. --help and --version\n"
        "leave the log as it is. See castora(1)."));
    QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Print this help and exit."));
    QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Print the version and exit."));
    QCommandLineOption userSettings(
        QStringLiteral("user-settings"),
        QStringLiteral("Keep the settings in ${XDG_CONFIG_HOME:-~/.config}/castora/ even when the current "
                       "folder holds a settings file (the menu entry starts the client so)."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(userSettings);
    // A value name makes the parser take the next argument as the option's value. For example, in
    // -platform xcb the word xcb is not left behind as a stray positional argument.
    for (const QtOption& q : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(q.name));
        if (q.takesValue)
            option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    CommandLine result;
    // Fails on an unknown option or a missing value. The parser's message goes to stderr with a
    // hint to --help.
    if (!parser.parse(args)) {
        print(stderr, program + QStringLiteral(": ") + parser.errorText() + QStringLiteral("\nTry '") +
                          program + QStringLiteral(" --help' for more information.\n"));
        result.exitCode = 2;
        return result;
    }
    // Help is tested before version and before positional arguments, so "castora -h -v extra"
    // prints only the help and returns 0.
    if (parser.isSet(help)) {
        // Without an application object the parser does not know the program's name.
        print(stdout, parser.helpText().replace(QStringLiteral("<executable_name>"), program));
        result.exitCode = 0;
        return result;
    }
    if (parser.isSet(version)) {
        print(stdout, program + QStringLiteral(" ") + QStringLiteral(CASTORA_VERSION) + QStringLiteral("\n") +
                          QString::fromUtf8(kLicenceNotice));
        result.exitCode = 0;
        return result;
    }
    // Any positional argument is refused, but only the first one is named in the message.
    if (!parser.positionalArguments().isEmpty()) {
        print(stderr, program + QStringLiteral(": unexpected argument '") +
                          parser.positionalArguments().first() + QStringLiteral("'\nTry '") + program +
                          QStringLiteral(" --help' for more information.\n"));
        result.exitCode = 2;
        return result;
    }
    result.userSettings = parser.isSet(userSettings);
    return result;
}
