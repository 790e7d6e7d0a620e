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

struct OptionsContext;

enum OptionFlags {
    TAKES_ARG = 0x1,
    KIND_BOOL = 0x2,
    LIST_EXPERT = 0x4,
    KIND_STRING = 0x8,
    GROUP_VIDEO = 0x10,
    GROUP_AUDIO = 0x20,
    KIND_INT = 0x80,
    KIND_FLOAT = 0x100,
    GROUP_SUBTITLE = 0x200,
    KIND_INT64 = 0x400,
    INFO_EXIT = 0x800,
    GROUP_DATA = 0x1000,
    PER_FILE = 0x2000,
    IN_FILE_RECORD = 0x4000,
    PER_STREAM = 0x8000,
    KIND_TIME = 0x10000,
    KIND_DOUBLE = 0x20000,
    FOR_INPUT = 0x40000,
    FOR_OUTPUT = 0x80000,
    LIST_HIDDEN = 0x100000,  // accepted but not listed by -h
};

using OptionHandler = int (*)(OptionsContext* o, const char* opt, const char* arg);
using OptionField = void* (*)(OptionsContext* o);

// One row of the option table. Exactly one of dst (a global), field (a member of the per-file record)
// and func (a handler) is set; a row with neither name nor flags ends the table.
struct OptionDef {
    const char* name;
    int flags;
    void* dst;
    OptionField field;
    OptionHandler func;
    const char* help;
    const char* argname;
};

struct Option {
    const OptionDef* opt;
    std::string key;
    std::string val;
};

struct OptionGroupDef {
    const char* name;
    const char* sep;  // null: the group ends at a bare argument
    int flags;
};

struct OptionGroup {
    const OptionGroupDef* group_def = nullptr;
    std::string arg;
    std::vector<Option> opts;
    AVDictionary* codec_opts = nullptr;
    AVDictionary* format_opts = nullptr;
    AVDictionary* sws_dict = nullptr;
    AVDictionary* swr_opts = nullptr;

    OptionGroup() = default;
    OptionGroup(const OptionGroup&) = delete;
    OptionGroup& operator=(const OptionGroup&) = delete;
    OptionGroup(OptionGroup&& other) noexcept;
    OptionGroup& operator=(OptionGroup&& other) noexcept;
    ~OptionGroup();
};

struct OptionGroupList {
    const OptionGroupDef* group_def;
    std::vector<OptionGroup> groups;
};

struct OptionParseContext {
    OptionGroup global_opts;
    std::vector<OptionGroupList> groups;
    OptionGroup cur_group;  // the group being filled
};

// Option dictionaries collected while a group is filled (moved into the group when it ends).
struct OptionDicts {
    AVDictionary* codec_opts = nullptr;
    AVDictionary* format_opts = nullptr;
    AVDictionary* sws_dict = nullptr;
    AVDictionary* swr_opts = nullptr;
};
OptionDicts& option_dicts();
void init_option_dicts();
void free_option_dicts();

int split_commandline(OptionParseContext* octx, int argc, char** argv, const OptionDef* options,
                      const OptionGroupDef* groups, int nb_groups);
int parse_optgroup(OptionsContext* o, OptionGroup* g);
// Applies one option by name as if it had been given in the group ("codec:v", "frames:a", ...).
int parse_option(OptionsContext* o, const char* opt, const char* arg, const OptionDef* options);
int route_unknown_option(const char* opt, const char* arg);
void prescan_log_options(int argc, char** argv, const OptionDef* options);
const OptionDef* find_option(const OptionDef* po, const char* name);

// Parsing with the tool's checks; on failure the message is logged, the run's exit is requested and a
// negative code returned.
int parse_number(const char* context, const char* numstr, int type, double min, double max, double* out);
int parse_time(const char* context, const char* timestr, int is_duration, int64_t* out);

int match_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec);
// Returns 0 with *out set, or a negative code after a malformed specifier (fatal).
int select_codec_options(AVDictionary* opts, enum AVCodecID codec_id, AVFormatContext* s, AVStream* st,
                         const AVCodec* codec, AVDictionary** out);
int setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts, AVDictionary*** out);
void free_stream_info_opts(AVDictionary** opts, int n);

double get_rotation(int32_t* displaymatrix);
bool read_yesno();
std::string read_file_text(const char* filename, int* err);

// Informational and log options shared by every tool built on these helpers.
int opt_loglevel(OptionsContext*, const char* opt, const char* arg);
int opt_report(OptionsContext*, const char* opt, const char* arg);
int opt_max_alloc(OptionsContext*, const char* opt, const char* arg);
int opt_cpucount(OptionsContext* o, const char* opt, const char* arg);

// An option value read with av_opt_eval_*(): the option (no field behind it) and its class, so that
// values, expressions and error lines are the libraries' own.
AVOption value_option(const char* name, AVOptionType type, int64_t def, double min, double max,
                      const char* unit = nullptr);
AVClass value_class(const char* name, const AVOption* options);
int opt_cpuflags(OptionsContext*, const char* opt, const char* arg);
int opt_timelimit(OptionsContext*, const char* opt, const char* arg);
int show_help(OptionsContext*, const char* opt, const char* arg);
int show_license(OptionsContext*, const char* opt, const char* arg);
int show_version(OptionsContext*, const char* opt, const char* arg);
int show_buildconf(OptionsContext*, const char* opt, const char* arg);
int show_formats(OptionsContext*, const char* opt, const char* arg);
int show_muxers(OptionsContext*, const char* opt, const char* arg);
int show_demuxers(OptionsContext*, const char* opt, const char* arg);
int show_devices(OptionsContext*, const char* opt, const char* arg);
int show_codecs(OptionsContext*, const char* opt, const char* arg);
int show_decoders(OptionsContext*, const char* opt, const char* arg);
int show_encoders(OptionsContext*, const char* opt, const char* arg);
int show_bsfs(OptionsContext*, const char* opt, const char* arg);
int show_protocols(OptionsContext*, const char* opt, const char* arg);
int show_filters(OptionsContext*, const char* opt, const char* arg);
int show_pix_fmts(OptionsContext*, const char* opt, const char* arg);
int show_layouts(OptionsContext*, const char* opt, const char* arg);
int show_sample_fmts(OptionsContext*, const char* opt, const char* arg);
int show_dispositions(OptionsContext*, const char* opt, const char* arg);
int show_colors(OptionsContext*, const char* opt, const char* arg);
int show_sources(OptionsContext*, const char* opt, const char* arg);
int show_sinks(OptionsContext*, const char* opt, const char* arg);
int show_hwaccels(OptionsContext*, const char* opt, const char* arg);

// The engine's help text for its own table (set by the option module).
void set_help_options_table(const OptionDef* options);
