// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's command line as data. The option table is a list of typed rows; a command line is read
// into a `CommandLine` (the run-wide options and one `FileRequest` per input or output file) before
// anything takes effect, and each file's options are then applied to a fresh `FileOptions`.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ff/cmdline/file_options.h"

// How the text given for an option becomes its value.
enum class ValueKind : std::uint8_t {
    Switch,  // yes or no: "1" when named, "0" as -noNAME; lands in an int
    Int,
    Int64,
    Float,
    Double,
    Time,  // a duration, in microseconds
    Text,
    Action,  // the text goes to the row's handler as typed
    Info,    // the handler prints something and the run then ends
};

// Which files an option may be given for; `Global` options hold for the whole run.
enum class Placement : std::uint8_t { Global, Input, Output, AnyFile };

// How -h shows a row: under which media heading, and whether only in the long listing.
namespace listed {
inline constexpr std::uint8_t kBasic = 0;
inline constexpr std::uint8_t kExpert = 1 << 0;
inline constexpr std::uint8_t kNever = 1 << 1;  // still accepted, never listed
inline constexpr std::uint8_t kVideo = 1 << 2;
inline constexpr std::uint8_t kAudio = 1 << 3;
inline constexpr std::uint8_t kSubtitle = 1 << 4;
inline constexpr std::uint8_t kData = 1 << 5;
}  // namespace listed

// A handler gets the file's options (null for a run-wide option), the option as typed and its text.
using OptionAction = int(FileOptions* into, const char* name, const char* value);

// Where a row's value lands.
struct RunSetting {
    void* variable;  // of the type the row's kind reads
};
struct FileField {
    void* (*in)(FileOptions& file);
};
struct StreamList {
    std::vector<ScopedValue>* (*in)(FileOptions& file);
};
struct Handler {
    OptionAction* call;
};
using OptionTarget = std::variant<RunSetting, FileField, StreamList, Handler>;

// One row of the option table.
struct OptionRow {
    const char* name = nullptr;
    ValueKind kind = ValueKind::Action;
    Placement placement = Placement::Global;
    bool needs_value = false;  // the argument after the option is its value
    std::uint8_t listing = listed::kBasic;
    OptionTarget target = Handler{nullptr};
    const char* help = nullptr;
    const char* value_label = nullptr;

    [[nodiscard]] bool per_file() const { return placement != Placement::Global; }
    [[nodiscard]] bool shown_as(std::uint8_t bits) const { return (listing & bits) != 0; }
    // Whether the row may be given for a file on that side (`Global`: the run-wide options, where
    // any row may stand).
    [[nodiscard]] bool fits(Placement side) const {
        return side == Placement::Global || placement == side || placement == Placement::AnyFile;
    }
};

// The dictionaries of options that libav's own layers took (codecs, formats, the scaler, the
// resampler). Owns them.
struct RoutedDicts {
    AVDictionary* codec = nullptr;
    AVDictionary* format = nullptr;
    AVDictionary* scaler = nullptr;
    AVDictionary* resampler = nullptr;

    RoutedDicts() = default;
    RoutedDicts(const RoutedDicts&) = delete;
    RoutedDicts& operator=(const RoutedDicts&) = delete;
    RoutedDicts(RoutedDicts&& from) noexcept { take(from); }
    RoutedDicts& operator=(RoutedDicts&& from) noexcept {
        if (this != &from) {
            clear();
            take(from);
        }
        return *this;
    }
    ~RoutedDicts() { clear(); }

    void clear();

private:
    void take(RoutedDicts& from) noexcept;
};

// An option as given: its row, the key as typed ("b:v", "noy") and the text of its value.
struct GivenOption {
    const OptionRow* row = nullptr;
    std::string key;
    std::string value;

    // The stream specifier typed after the first ':' of the key; empty when there is none.
    [[nodiscard]] std::string_view specifier() const;
};

// One input or output file named on the command line and what was given before it.
struct FileRequest {
    Placement side = Placement::Output;
    std::string url;
    std::vector<GivenOption> given;
    RoutedDicts dicts;
};

// A whole command line, read but not yet applied.
struct CommandLine {
    std::vector<GivenOption> global;
    std::vector<FileRequest> inputs;
    std::vector<FileRequest> outputs;
};

// The dictionaries of the file being read; after reading, those of options that followed the last
// file. Options routed to libav land here until the file's name closes the group.
RoutedDicts& routed_dicts();
void drop_routed_dicts();

// The option table of the engine and the row an option as typed names (anything after ':' ignored);
// null when the table has no such row.
std::span<const OptionRow> engine_option_rows();
const OptionRow* find_option(std::span<const OptionRow> rows, std::string_view typed);

// Reads the arguments (argv[0] is the program) into `into`. Every failure is logged where it is met.
int read_arguments(CommandLine& into, int argc, char** argv, std::span<const OptionRow> rows);
// Applies the options given for one file (null `file` and side `Global`: the run-wide ones).
int apply_given(FileOptions* file, Placement side, const std::string& url,
                std::span<const GivenOption> given);
// Applies one option by name as if it had been given for the file ("codec:v", "frames:a", ...).
int apply_option(FileOptions* file, const char* name, const char* value, std::span<const OptionRow> rows);
// Offers an option the table does not know to libav's layers; the taker's dictionary in `into` keeps it.
int route_unknown_option(const char* name, const char* value, RoutedDicts& into = routed_dicts());
// The log level, the report and the banner switch, taken from the arguments before anything prints.
void prescan_log_options(int argc, char** argv, std::span<const OptionRow> rows);

// Numbers and times as the table's kinds read them (`Int`, `Int64`, `Float` or `Double`); a bad value is
// logged, the run's exit requested and a negative code returned.
int read_number(const char* option, const char* text, ValueKind kind, double lowest, double highest,
                double* result);
int read_time_value(const char* option, const char* text, int is_duration, int64_t* result);

// The codec options of one stream, taken from its file's: 0 with *out set, or a negative code after a
// malformed specifier (which ends the run).
int select_codec_options(AVDictionary* given, AVCodecID id, AVFormatContext* media, AVStream* stream,
                         const AVCodec* codec, AVDictionary** out);
// For probing an input: each stream's own codec options, freed with free_probe_options.
int probe_options_per_stream(AVFormatContext* media, AVDictionary* given, AVDictionary*** out);
void free_probe_options(AVDictionary** per_stream, int count);

double rotation_degrees(int32_t* matrix);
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
void set_help_table(std::span<const OptionRow> rows);
