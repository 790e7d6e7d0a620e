// SPDX-License-Identifier: GPL-3.0-or-later
// Signals and keyboard commands of the stand-alone command; see console.h.
#include "ff/console.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "ff/engine.h"
#include "ff/ffmpeg.h"

namespace {

SignalRecord signals_seen;

void on_signal(int number) {
    if (signals_seen.note(number) <= 3)
        return;
    // async-signal-safe: a plain write, and the process goes on; the run ends at its next check
    static const char text[] = "Received > 3 system signals, hard exiting\n";
    ssize_t written = write(STDERR_FILENO, text, sizeof(text) - 1);
    (void)written;
}

// What poll reports for standard input after waiting at most wait_ms; 0 when nothing happened.
short stdin_events(int wait_ms) {
    pollfd watched{STDIN_FILENO, POLLIN, 0};
    return poll(&watched, 1, wait_ms) > 0 ? watched.revents : 0;
}

// One byte from standard input if one is waiting: the byte, 0 at the end of input or -1 when none.
int take_key() {
    if (!(stdin_events(0) & POLLIN))
        return -1;
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1)
        return c;
    return n == 0 ? 0 : -1;
}

bool input_closed() {
    const short events = stdin_events(100);
    return (events & (POLLHUP | POLLERR)) && !(events & POLLIN);
}

// The line typed after 'c' or 'C', up to 4095 bytes. The run waits while the user types; a signal or
// a closed input ends the line.
std::string typed_line() {
    std::string typed;
    while (true) {
        const int key = take_key();
        const bool line_end = key == 0 || key == '\n' || key == '\r';
        if (line_end)
            break;
        if (key < 0) {
            if (signals_seen.count() || input_closed())
                break;
        } else if (typed.size() < 4095) {
            typed.push_back(static_cast<char>(key));
        }
    }
    return typed;
}

// "<target> <time> <command>[ <argument>]" as typed; fields counts what was read.
struct FilterCommand {
    char target[64] = {0};
    double when = 0;
    char command[256] = {0};
    char argument[256] = {0};
    int fields = 0;
};

FilterCommand parse_filter_command(const std::string& typed) {
    FilterCommand c;
    c.fields =
        sscanf(typed.c_str(), "%63[^ ] %lf %255[^ ] %255[^\n]", c.target, &c.when, c.command, c.argument);
    c.fields = std::max(c.fields, 0);
    return c;
}

// A time below zero sends the command now and prints each graph's reply; a time at or after zero
// queues it, which only the send-to-all form can do.
void apply_filter_command(AVFilterGraph* graph, int graph_index, const FilterCommand& c, bool to_all) {
    if (c.when >= 0) {
        if (!to_all) {
            fprintf(stderr,
                    "Queuing commands only on filters supporting the specific command is unsupported\n");
            return;
        }
        const int queued = avfilter_graph_queue_command(graph, c.target, c.command, c.argument, 0, c.when);
        if (queued < 0)
            fprintf(stderr, "Queuing command failed with error %s\n", av_err(queued));
        return;
    }
    char reply[4096] = {0};
    const int flags = to_all ? 0 : AVFILTER_CMD_FLAG_ONE;
    const int sent =
        avfilter_graph_send_command(graph, c.target, c.command, c.argument, reply, sizeof(reply), flags);
    fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", graph_index, sent, reply);
}

void send_filter_command(Engine& e, bool to_all) {
    fprintf(stderr, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
    const std::string typed = typed_line();
    fprintf(stderr, "\n");
    const FilterCommand c = parse_filter_command(typed);
    if (c.fields < 3) {
        av_log(nullptr, AV_LOG_ERROR,
               "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n", c.fields,
               typed.c_str());
        return;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", c.target, c.when,
           c.command, c.argument);
    int index = 0;
    for (auto& graph : e.filter_networks) {
        if (graph->built)
            apply_filter_command(graph->built, index, c, to_all);
        index++;
    }
}

// 'D': the codec debug mode after the first decoder's (1, 2, 4 ... up to the last mode, then off), set
// on every decoder and encoder.
void next_debug_mode(Engine& e) {
    const AVCodecContext* first = e.source_streams.empty() ? nullptr : e.source_streams[0]->decoding.ctx();
    const int current = first ? first->debug : 0;
    int mode = current ? current * 2 : 1;
    if (mode > FF_DEBUG_NOMC)
        mode = 0;
    std::vector<AVCodecContext*> codecs;
    for (auto& in : e.source_streams)
        codecs.push_back(in->decoding.ctx());
    for (auto& out : e.output_tracks)
        codecs.push_back(out->coder.ctx.get());
    for (AVCodecContext* codec : codecs) {
        if (codec)
            codec->debug = mode;
    }
    fprintf(stderr, "debug=%d\n", mode);
    av_log_set_level(AV_LOG_DEBUG);
}

// 'h': off -> packet dumps -> packet and payload dumps -> off, with the debug messages on.
void next_dump_mode(Engine& e) {
    if (e.dump_payload)
        e.dump_payload = e.dump_packets = 0;
    else if (e.dump_packets)
        e.dump_payload = 1;
    else
        e.dump_packets = 1;
    av_log_set_level(AV_LOG_DEBUG);
}

const char kKeyHelp[] =
    "key    function\n"
    "?      show this help\n"
    "+      increase verbosity\n"
    "-      decrease verbosity\n"
    "c      Send command to first matching filter supporting it\n"
    "C      Send/Queue command to all matching filters\n"
    "D      cycle through available debug modes\n"
    "h      dump packets/hex press to cycle through the 3 states\n"
    "q      quit\n"
    "s      Show QP histogram\n";

}  // namespace

SignalRecord& received_signals() {
    return signals_seen;
}

void install_signal_handlers() {
    if (!engine_owns_process_signals.load())
        return;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGXCPU, on_signal);
    // a peer that closed its end must fail the write, not end the process
    std::signal(SIGPIPE, SIG_IGN);
}

bool poll_keyboard(Engine& e) {
    if (signals_seen.count())
        return false;
    switch (take_key()) {
        case 'q':
            av_log(nullptr, AV_LOG_INFO, "\n\n[q] command received. Exiting.\n\n");
            return false;
        case '+':
            av_log_set_level(av_log_get_level() + 10);
            break;
        case '-':
            av_log_set_level(av_log_get_level() - 10);
            break;
        case 's':
            e.qp_hist_on = !e.qp_hist_on;
            break;
        case 'h':
            next_dump_mode(e);
            break;
        case 'c':
            send_filter_command(e, false);
            break;
        case 'C':
            send_filter_command(e, true);
            break;
        case 'D':
            next_debug_mode(e);
            break;
        case '?':
            fprintf(stderr, "%s", kKeyHelp);
            break;
        default:
            break;
    }
    return true;
}
