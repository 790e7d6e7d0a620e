// SPDX-License-Identifier: GPL-3.0-or-later
// castora-engine: runs the embedded engine with the stock tool's argument syntax, printing its log to
// standard error the way the tool does. "--repeat N" runs the same arguments N times in this process.
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

#include "ff/engine.h"

int main(int argc, char** argv) {
    long repeat = 1;
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--repeat") && i + 1 < argc) {
            char* end = nullptr;
            repeat = strtol(argv[++i], &end, 10);
            if (*end || repeat < 1) {
                fprintf(stderr, "castora-engine: --repeat needs a positive count\n");
                return 1;
            }
            continue;
        }
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);

    // A stand-alone command: signals end the run as they end the tool.
    engine_owns_process_signals = true;
    avdevice_register_all();
    // The stand-alone tool's default level, so that this command's standard error matches it.
    av_log_set_level(AV_LOG_INFO);

    int status = 0;
    for (long run = 0; run < repeat; run++) {
        app_exit_requested = 0;
        ffmpeg_main((int)args.size() - 1, args.data());
        status = engine_exit_status();
        if (status == 255)
            break;  // a signal ends the whole command, as it ends the tool
    }
    return status;
}
