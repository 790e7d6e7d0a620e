// SPDX-License-Identifier: GPL-3.0-or-later
// Command-line machinery of the engine: option table entries, splitting the arguments into option
// groups, applying a group, routing unknown options to libav's AVOption layers, informational options.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include <string>
#include <vector>

#include "ff/cmdline/file_options.h"

// What a row of the option table is: how its value is read, where it may stand, how -h lists it.
enum OptionFlags : int {
    kOptTakesValue = 1 << 0,
    kOptBool = 1 << 1,
    kOptExpert = 1 << 2,  // listed by -h long
    kOptText = 1 << 3,
    kOptVideo = 1 << 4,
    kOptAudio = 1 << 5,
    kOptInt = 1 << 7,
    kOptFloat = 1 << 8,
    kOptSubtitle = 1 << 9,
    kOptInt64 = 1 << 10,
    kOptExitAfter = 1 << 11,  // informational: the run ends once it has printed
    kOptData = 1 << 12,
    kOptFileHandler = 1 << 13,  // a handler that works on the file's options
    kOptFileValue = 1 << 14,    // a plain value of the file's options
    kOptStreamValue = 1 << 15,  // a per-stream value of the file's options
    kOptTime = 1 << 16,
    kOptDouble = 1 << 17,
    kOptInputs = 1 << 18,
    kOptOutputs = 1 << 19,
    kOptHidden = 1 << 20,  // accepted but not listed by -h
};

// Handlers of the table and the informational options: (the file's options or null, the option as
// typed, its value).
using OptionAction = int(FileOptions* into, const char* name, const char* value);

// One row of the option table. A value lands in exactly one place: a run-wide setting (global), a
// member of the file's options (member), or a handler. The row with a null name ends the table.
struct OptionRow {
    const char* name;
    int flags;
    void* global;
    void* (*member)(FileOptions* o);
    OptionAction* handler;
    const char* help;
    const char* value_label;
};

// An option found while splitting, with the key as typed ("b:v") and its value.
struct GivenOption {
    const OptionRow* row;
    std::string key;
    std::string value;
};

// The kinds of file group: the option that closes one ("i" for inputs; null for the bare name of an
// output) and the flags an option must carry to belong there.
struct GroupKind {
    const char* name;
    const char* opener;
    int accepts;
};

// The four dictionaries of options routed to libav's own layers: codecs, formats, the scaler and the
// resampler. Owns them.
struct RoutedDicts {
    AVDictionary* codec = nullptr;
    AVDictionary* format = nullptr;
    AVDictionary* scaler = nullptr;
    AVDictionary* resampler = nullptr;

    RoutedDicts() = default;
    RoutedDicts(const RoutedDicts&) = delete;
    RoutedDicts& operator=(const RoutedDicts&) = delete;
    RoutedDicts(RoutedDicts&& other) noexcept { swap(other); }
    RoutedDicts& operator=(RoutedDicts&& other) noexcept {
        RoutedDicts gone(std::move(other));
        swap(gone);
        return *this;
    }
    ~RoutedDicts() { clear(); }
    void swap(RoutedDicts& other) noexcept;
    void clear();
};

// One file of the command line (or the global options) as split: its url and what was given for it.
struct ArgGroup {
    const GroupKind* kind = nullptr;
    std::string url;
    std::vector<GivenOption> given;
    RoutedDicts dicts;
};

struct KindGroups {
    const GroupKind* kind;
    std::vector<ArgGroup> files;
};

// The command line split: the global options, the groups of each kind, and the group being filled.
struct SplitArgs {
    ArgGroup global;
    std::vector<KindGroups> kinds;
    ArgGroup open;
};

// What the libav layers took while the open group was filled; handed to the group when it closes.
RoutedDicts& routed_dicts();
void begin_routed_dicts();
void drop_routed_dicts();

int split_arguments(SplitArgs* into, int argc, char** argv, const OptionRow* table, const GroupKind* kinds,
                    int kind_count);
int apply_group(FileOptions* o, ArgGroup* g);
// Applies one option by name as if it had been given in the group ("codec:v", "frames:a", ...).
int apply_option(FileOptions* o, const char* name, const char* value, const OptionRow* table);
int route_unknown_option(const char* name, const char* value);
void prescan_log_options(int argc, char** argv, const OptionRow* table);
// The row for an option as typed (any ":specifier" ignored), or the table's end row.
const OptionRow* lookup_option(const OptionRow* table, const char* name);

// Reading numbers and times as the option kinds do; a bad value is logged, the run's exit is requested
// and a negative code returned.
int read_number(const char* option, const char* text, int kind, double lowest, double highest,
                double* result);
int read_time_value(const char* option, const char* text, int is_duration, int64_t* result);

// The codec options of one stream, taken from the file's: 0 with *out set, or a negative code after
// a malformed specifier (fatal).
int select_codec_options(AVDictionary* opts, enum AVCodecID codec_id, AVFormatContext* s, AVStream* st,
                         const AVCodec* codec, AVDictionary** out);
int probe_options_per_stream(AVFormatContext* s, AVDictionary* codec_opts, AVDictionary*** out);
void free_probe_options(AVDictionary** opts, int n);

double rotation_degrees(int32_t* displaymatrix);
bool ask_yes_no();
std::string read_file_text(const char* filename, int* err);

// An option value read with av_opt_eval_*(): the option (no field behind it) and its class, so that
// values, expressions and error lines are the libraries' own.
AVOption value_option(const char* name, AVOptionType type, int64_t def, double min, double max,
                      const char* unit = nullptr);
AVClass value_class(const char* name, const AVOption* options);

// Log, resource and cpu options.
OptionAction set_log_level, start_report_file, set_max_alloc, set_cpu_count, set_cpu_flags, set_time_limit;

// Informational options: help, version, licence and the listings.
OptionAction info_help, info_license, info_version, info_buildconf, info_formats, info_muxers, info_demuxers,
    info_devices, info_codecs, info_decoders, info_encoders, info_bsfs, info_protocols, info_filters,
    info_pix_fmts, info_layouts, info_sample_fmts, info_dispositions, info_colors, info_sources, info_sinks,
    info_hwaccels;

// The table -h lists (set by the option module).
void set_help_table(const OptionRow* table);
