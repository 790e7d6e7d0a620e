// SPDX-License-Identifier: GPL-3.0-or-later
// Informational options: help, version, licence and the listings of the linked libraries' components.
// Each prints to standard output exactly what the stand-alone tool built on the same libraries prints.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libpostproc/postprocess.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "ff/cmdutils.h"
#include "ff/engine.h"

#ifndef CASTORA_CC_IDENT
// Fallback text for the "built with" line of the version banner when the build defines no compiler
// identity.
#define CASTORA_CC_IDENT "unknown compiler"
#endif
#ifndef CASTORA_BUILD_YEAR
#define CASTORA_BUILD_YEAR 2000
#endif

// Used in the version banner, the usage line and the licence text, so those lines read as the
// stand-alone tool's do.
static const char program_name[] = "ffmpeg";

// While a listing prints, every library message goes to standard output unfiltered, as in the listing
// itself (av_opt_show2 prints through the log). Outside a listing the installed callback behaves as the
// default one, so the rest of the run neither pollutes standard output nor shows debug lines.
static bool listing_active = false;

// Ignores level and context while a listing runs, so option tables printed through av_opt_show2
// land in the same stream and order as the printf lines around them; otherwise the library's
// default callback applies its usual level filtering and writes to stderr.
static void log_callback_help(void* ptr, int level, const char* fmt, va_list vl) {
    if (listing_active)
        vfprintf(stdout, fmt, vl);
    else
        av_log_default_callback(ptr, level, fmt, vl);
}

namespace {
// Each informational entry point creates one of these before printing anything, so its whole
// output, including log-routed lines, goes to stdout as one block.
struct Listing {
    Listing() {
        // The callback stays installed after the guard ends and only the flag changes its
        // behaviour, so installing it again for every listing just replaces it with itself.
        av_log_set_callback(log_callback_help);
        listing_active = true;
    }
    // Flushing before clearing the flag makes the buffered listing reach stdout before any later
    // message goes through the default callback to stderr.
    ~Listing() {
        fflush(stdout);
        listing_active = false;
    }
};
}  // namespace

// Non-owning view of the caller's option table; the rows must outlive every help call. While it is
// empty, -h prints only the usage header.
static std::span<const OptionRow> help_options;

// Keeps the span itself and copies no rows, so the table given here is what every later help call
// reads.
void set_help_table(std::span<const OptionRow> rows) {
    help_options = rows;
}

// ---- version, build configuration, licence ----------------------------------------------------------------

#define PRINT_LIB_INFO(libname, LIBNAME)                                                        \
    do {                                                                                        \
        unsigned v = libname##_version();                                                       \
        printf("lib%-11s %2d.%3d.%3d / %2d.%3d.%3d\n", #libname, LIB##LIBNAME##_VERSION_MAJOR,  \
               LIB##LIBNAME##_VERSION_MINOR, LIB##LIBNAME##_VERSION_MICRO, AV_VERSION_MAJOR(v), \
               AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));                                       \
    } while (0)

// Prints the banner, the compiler identity, the configure string, and then one line per linked
// library.
int info_version(FileOptions*, const char*, const char*) {
    Listing listing;
    // The engine is the command line of the FFmpeg release it is linked with: its version is that release's.
    printf("%s version %s Copyright (c) 2000-%d the FFmpeg developers\n", program_name, av_version_info(),
           CASTORA_BUILD_YEAR);
    printf("built with %s\n", CASTORA_CC_IDENT);
    printf("configuration: %s\n", avutil_configuration());
    // Each library line shows the version its headers declared at compile time, then the version
    // the running library reports; when the two halves differ, the library loaded at run time is
    // not the one the program was built against.
    PRINT_LIB_INFO(avutil, AVUTIL);
    PRINT_LIB_INFO(avcodec, AVCODEC);
    PRINT_LIB_INFO(avformat, AVFORMAT);
    PRINT_LIB_INFO(avdevice, AVDEVICE);
    PRINT_LIB_INFO(avfilter, AVFILTER);
    PRINT_LIB_INFO(swscale, SWSCALE);
    PRINT_LIB_INFO(swresample, SWRESAMPLE);
    PRINT_LIB_INFO(postproc, POSTPROC);
    return 0;
}

// Splits the configure string into one option per line, with a break before each " --".
int info_buildconf(FileOptions*, const char*, const char*) {
    Listing listing;
    printf("\n  configuration:\n");
    std::string conf = avutil_configuration();
    size_t pos = 0;
    while (pos < conf.size()) {
        // Searching from pos + 1 means a string that begins with " --" is not split at index 0,
        // which would print an empty first line. Trace for "--a=1 --b": sp = 5, "--a=1" prints,
        // then pos = 6 and the final "--b" prints.
        size_t sp = conf.find(" --", pos + 1);
        printf("    %s\n", conf.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos).c_str());
        if (sp == std::string::npos)
            break;
        // Moving past the space makes every printed piece after the first start at "--".
        pos = sp + 1;
    }
    return 0;
}

// The licence follows the one the linked libraries were configured under (a GPL build makes the whole
// program GPL).
int info_license(FileOptions*, const char*, const char*) {
    // The wording follows the licence string that libavutil reports.
    Listing listing;
    std::string lic = avutil_license();
    const char* name = program_name;
    // Only this exact string takes the nonfree branch; any other text falls through to the
    // GPL/LGPL wording.
    if (lic == "nonfree and unredistributable") {
        printf(
            "This version of %s has nonfree parts compiled in.\nTherefore it is not legally "
            "redistributable.\n",
            name);
        return 0;
    }
    // rfind with position 0 is a prefix test, so only strings that begin with "LGPL" select the
    // Lesser licence. Any other string is treated as the plain GPL.
    bool lesser = lic.rfind("LGPL", 0) == 0;
    // "version 3" anywhere in the string selects 3; otherwise LGPL gives 2.1 and GPL gives 2. For
    // example, "LGPL version 2.1 or later" yields Lesser and 2.1, and "GPL version 3 or later"
    // yields GPL and 3.
    const char* version = lic.find("version 3") != std::string::npos ? "3" : (lesser ? "2.1" : "2");
    const char* full = lesser ? "GNU Lesser General Public License" : "GNU General Public License";
    printf(
        "%s is free software; you can redistribute it and/or modify\n"
        "it under the terms of the %s as published by\n"
        "the Free Software Foundation; either version %s of the License, or\n"
        "(at your option) any later version.\n"
        "\n"
        "%s is distributed in the hope that it will be useful,\n"
        "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
        "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
        "%s for more details.\n"
        "\n"
        "You should have received a copy of the %s\n",
        name, full, version, name, full, full);
    // Only the version-3 text ends with the web pointer; the 2 and 2.1 texts end with the mailing
    // paragraph.
    if (version[0] == '3')
        printf("along with %s.  If not, see <http://www.gnu.org/licenses/>.\n", name);
    else
        printf(
            "along with %s; if not, write to the Free Software\n"
            "Foundation, Inc., 51 Franklin Street, Fifth Floor, Boston, MA 02110-1301 USA\n",
            name);
    return 0;
}

// ---- help
// ---------------------------------------------------------------------------------------------------

// The headings of -h and which rows each one lists; `expert_only` headings show with "-h long" only.
struct HelpSection {
    // Printed once, just before the first row that the section lists.
    const char* title;
    // When true, the section is shown only by the long and full forms of -h.
    bool expert_only;
    // Predicate deciding whether a row belongs under this heading; rows carrying kNever are
    // removed before it is asked.
    bool (*lists)(const OptionRow& row);
};

// Mask of the three media headings. The per-file sections test against it so that media-tagged
// options appear only under their media heading.
constexpr std::uint8_t kMediaHeadings = listed::kVideo | listed::kAudio | listed::kSubtitle;

// Info rows are the help, version and listing options themselves, and they form the first section.
bool is_info(const OptionRow& row) {
    return row.kind == ValueKind::Info;
}

// Headings print in this array order. A row can satisfy several predicates: one tagged both video
// and subtitle prints under "Video options:" and "Subtitle options:". A row tagged both video and
// audio matches none of the video, audio or per-file headings.
const HelpSection kHelpSections[] = {
    {"Print help / information / capabilities:", false, [](const OptionRow& r) { return is_info(r); }},
    {"Global options (affect whole program instead of just one file):", false,
     [](const OptionRow& r) { return !is_info(r) && !r.shown_as(listed::kExpert) && !r.per_file(); }},
    {"Advanced global options:", true,
     [](const OptionRow& r) { return !is_info(r) && r.shown_as(listed::kExpert) && !r.per_file(); }},
    {"Per-file main options:", false,
     [](const OptionRow& r) {
         // Any expert or media tag keeps a per-file row out of the main per-file list.
         return r.per_file() && !is_info(r) && !r.shown_as(listed::kExpert | kMediaHeadings);
     }},
    {"Advanced per-file options:", true,
     [](const OptionRow& r) {
         // Expert per-file rows with no media tag; expert rows that carry a media tag go to the
         // advanced media sections instead.
         return r.per_file() && !is_info(r) && r.shown_as(listed::kExpert) && !r.shown_as(kMediaHeadings);
     }},
    {"Video options:", false,
     [](const OptionRow& r) {
         // The media sections do not test per_file, so global and per-file rows with the video tag
         // share this heading.
         return r.shown_as(listed::kVideo) && !r.shown_as(listed::kExpert | listed::kAudio);
     }},
    {"Advanced Video options:", true,
     [](const OptionRow& r) {
         // Expert video rows that are not also tagged audio.
         return r.shown_as(listed::kVideo) && r.shown_as(listed::kExpert) && !r.shown_as(listed::kAudio);
     }},
    {"Audio options:", false,
     [](const OptionRow& r) {
         // Non-expert audio rows that are not also tagged video, mirroring the video section.
         return r.shown_as(listed::kAudio) && !r.shown_as(listed::kExpert | listed::kVideo);
     }},
    {"Advanced Audio options:", true,
     [](const OptionRow& r) {
         // Expert audio rows that are not also tagged video.
         return r.shown_as(listed::kAudio) && r.shown_as(listed::kExpert) && !r.shown_as(listed::kVideo);
     }},
    {"Subtitle options:", false, [](const OptionRow& r) { return r.shown_as(listed::kSubtitle); }},
};

// Scans the whole table once for each section. Because the title is printed lazily, a section with
// no matching rows prints nothing at all, not even its blank separator line.
static void print_section(const HelpSection& section) {
    bool titled = false;
    for (const OptionRow& row : help_options) {
        if (row.shown_as(listed::kNever) || !section.lists(row))
            continue;
        if (!titled) {
            printf("%s\n", section.title);
            titled = true;
        }
        // For example, name "ss" with value label "position" gives "-ss position", padded to 18
        // columns, then two spaces and the help text. A longer string is printed unpadded and
        // pushes the help text right.
        std::string shown = std::string("-") + row.name;
        if (row.value_label)
            shown += std::string(" ") + row.value_label;
        printf("%-18s  %s\n", shown.c_str(), row.help ? row.help : "");
    }
    if (titled)
        printf("\n");
}

// A class's options, then those of every class below it, depth first.
static void show_help_children(const AVClass* cls, int flags) {
    // A class without options prints nothing itself but is still searched for children.
    if (cls->option) {
        // av_opt_show2 expects an object whose first member is an AVClass pointer, so the address
        // of the local pointer serves as that object. Only options carrying the requested flags
        // are shown, and none are rejected.
        av_opt_show2(&cls, nullptr, flags, 0);
        printf("\n");
    }
    void* iter = nullptr;
    const AVClass* child;
    // The iterator state lives in iter, so each level of the recursion walks its own children
    // independently.
    while ((child = av_opt_child_class_iterate(cls, &iter)))
        show_help_children(child, flags);
}

// expert is false only for plain "-h" and for an unknown topic; the long and full forms set it.
static void show_help_options_table(bool expert) {
    printf("Hyper fast Audio and Video encoder\n");
    printf("usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n\n",
           program_name);
    printf(
        "Getting help:\n"
        "    -h      -- print basic options\n"
        "    -h long -- print more options\n"
        "    -h full -- print all options (including all format and codec specific options, very long)\n"
        "    -h type=name -- print all options for the named "
        "decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
        "    See man %s for detailed description of the options.\n"
        "\n",
        program_name);
    // With no table registered there is nothing to group, and the final blank line is skipped too.
    if (help_options.empty())
        return;
    for (const HelpSection& section : kHelpSections)
        if (expert || !section.expert_only)
            print_section(section);
    printf("\n");
}

// The trailing space before the newline is requested only by the hardware-device line; all the
// other calls end with a bare newline.
static void print_words(const char* title, const std::vector<std::string>& words, bool trailing_space) {
    printf("    %s:", title);
    for (const std::string& w : words)
        printf(" %s", w.c_str());
    printf(trailing_space ? " \n" : "\n");
}

static void print_codec(const AVCodec* c) {
    bool encoder = av_codec_is_encoder(c);
    printf("%s %s [%s]:\n", encoder ? "Encoder" : "Decoder", c->name,
           c->long_name ? c->long_name : "unknown");
    printf("    General capabilities: ");
    // The "threads" entry is matched by any one of the three threading bits.
    static const struct {
        int cap;
        const char* word;
    } caps[] = {
        {AV_CODEC_CAP_DRAW_HORIZ_BAND, "horizband"},
        {AV_CODEC_CAP_DR1, "dr1"},
        {AV_CODEC_CAP_DELAY, "delay"},
        {AV_CODEC_CAP_SMALL_LAST_FRAME, "small"},
        {AV_CODEC_CAP_SUBFRAMES, "subframes"},
        {AV_CODEC_CAP_EXPERIMENTAL, "exp"},
        {AV_CODEC_CAP_CHANNEL_CONF, "chconf"},
        {AV_CODEC_CAP_PARAM_CHANGE, "paramchange"},
        {AV_CODEC_CAP_VARIABLE_FRAME_SIZE, "variable"},
        {AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS, "threads"},
        {AV_CODEC_CAP_AVOID_PROBING, "avoidprobe"},
        {AV_CODEC_CAP_HARDWARE, "hardware"},
        {AV_CODEC_CAP_HYBRID, "hybrid"},
    };
    // Each matched word is followed by a space, and "none" appears only when no bit matched at
    // all.
    bool any = false;
    for (const auto& cp : caps) {
        if (c->capabilities & cp.cap) {
            printf("%s ", cp.word);
            any = true;
        }
    }
    if (!any)
        printf("none");
    printf("\n");

    // The threading line is printed only for video and audio codecs; subtitle and other codecs
    // skip it.
    if (c->type == AVMEDIA_TYPE_VIDEO || c->type == AVMEDIA_TYPE_AUDIO) {
        printf("    Threading capabilities: ");
        int t = c->capabilities &
                (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS);
        // Only the four exact masks shown have names. A mix that includes the "other" bit together
        // with frame or slice falls through to "none".
        if (t == (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS))
            printf("frame and slice");
        else if (t == AV_CODEC_CAP_FRAME_THREADS)
            printf("frame");
        else if (t == AV_CODEC_CAP_SLICE_THREADS)
            printf("slice");
        else if (t == AV_CODEC_CAP_OTHER_THREADS)
            printf("other");
        else
            printf("none");
        printf("\n");
    }

    std::vector<std::string> words;
    const AVCodecHWConfig* cfg;
    // Indices run until avcodec_get_hw_config returns null. Configs with no device type are
    // skipped, and a device named by several configs is listed once per config.
    for (int i = 0; (cfg = avcodec_get_hw_config(c, i)); i++) {
        if (cfg->device_type != AV_HWDEVICE_TYPE_NONE)
            words.push_back(av_hwdevice_get_type_name(cfg->device_type));
    }
    // The hardware line is printed only when some device was found. The lists below print their
    // heading whenever the codec's array exists, even if it holds only the terminator.
    if (!words.empty())
        print_words("Supported hardware devices", words, true);
    words.clear();
    if (c->supported_framerates) {
        char buf[64];
        // The framerate list ends at the first entry whose numerator is 0.
        for (const AVRational* r = c->supported_framerates; r->num; r++) {
            snprintf(buf, sizeof(buf), "%d/%d", r->num, r->den);
            words.push_back(buf);
        }
        print_words("Supported framerates", words, false);
        words.clear();
    }
    if (c->pix_fmts) {
        for (const AVPixelFormat* f = c->pix_fmts; *f != AV_PIX_FMT_NONE; f++)
            words.push_back(av_get_pix_fmt_name(*f));
        print_words("Supported pixel formats", words, false);
        words.clear();
    }
    if (c->supported_samplerates) {
        // The sample-rate list ends at a zero rate.
        for (const int* r = c->supported_samplerates; *r; r++)
            words.push_back(std::to_string(*r));
        print_words("Supported sample rates", words, false);
        words.clear();
    }
    if (c->sample_fmts) {
        for (const AVSampleFormat* f = c->sample_fmts; *f != AV_SAMPLE_FMT_NONE; f++)
            words.push_back(av_get_sample_fmt_name(*f));
        print_words("Supported sample formats", words, false);
        words.clear();
    }
    if (c->ch_layouts) {
        char name[128];
        // The layout list ends at an entry with zero channels; each description is cut to fit the
        // 128-byte buffer.
        for (const AVChannelLayout* l = c->ch_layouts; l->nb_channels; l++) {
            av_channel_layout_describe(l, name, sizeof(name));
            words.push_back(name);
        }
        print_words("Supported channel layouts", words, false);
        words.clear();
    }
    // The encoding or decoding flag selects which of the private options are shown.
    if (c->priv_class)
        show_help_children(c->priv_class, encoder ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM);
}

// Lookup order: first an encoder or decoder with exactly this name; failing that, a codec
// descriptor of this name, in which case every implementation of that codec id is printed;
// otherwise an error.
static void show_help_codec(const char* name, bool encoder) {
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
        return;
    }
    const AVCodec* c = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (c) {
        print_codec(c);
        return;
    }
    const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name);
    if (desc) {
        bool printed = false;
        void* it = nullptr;
        while ((c = av_codec_iterate(&it))) {
            // Several implementations can share one id, so all matches of the requested direction
            // are printed, in the library's iteration order.
            if (c->id == desc->id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c))) {
                printed = true;
                print_codec(c);
            }
        }
        // The descriptor exists but no encoder or decoder for it is linked in, which produces a
        // message distinct from the unknown-name case.
        if (!printed)
            av_log(nullptr, AV_LOG_ERROR,
                   "Codec '%s' is known to FFmpeg, but no %s for it are available. FFmpeg might need to be "
                   "recompiled with additional external libraries.\n",
                   name, encoder ? "encoders" : "decoders");
        return;
    }
    av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by FFmpeg.\n", name);
}

// Muxers are looked up by short name through av_guess_format, and demuxers through
// av_find_input_format.
static void show_help_format(const char* name, bool muxer) {
    const AVInputFormat* ifmt = nullptr;
    const AVOutputFormat* ofmt = nullptr;
    // A null name leaves both pointers null, so it takes the unknown-format path and prints
    // "(null)".
    if (name)
        (muxer ? (void)(ofmt = av_guess_format(name, nullptr, nullptr))
               : (void)(ifmt = av_find_input_format(name)));
    if (!ifmt && !ofmt) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name ? name : "(null)");
        return;
    }
    const char* fname = muxer ? ofmt->name : ifmt->name;
    const char* lname = muxer ? ofmt->long_name : ifmt->long_name;
    const char* extensions = muxer ? ofmt->extensions : ifmt->extensions;
    // Only muxers report a MIME type here.
    const char* mime = muxer ? ofmt->mime_type : nullptr;
    const AVClass* cls = muxer ? ofmt->priv_class : ifmt->priv_class;
    printf("%s %s [%s]:\n", muxer ? "Muxer" : "Demuxer", fname, lname);
    if (extensions)
        printf("    Common extensions: %s.\n", extensions);
    if (muxer) {
        if (mime)
            printf("    Mime type: %s.\n", mime);
        const AVCodecDescriptor* d;
        // A default codec is printed only when one is set and a descriptor exists for its id.
        if (ofmt->video_codec != AV_CODEC_ID_NONE && (d = avcodec_descriptor_get(ofmt->video_codec)))
            printf("    Default video codec: %s.\n", d->name);
        if (ofmt->audio_codec != AV_CODEC_ID_NONE && (d = avcodec_descriptor_get(ofmt->audio_codec)))
            printf("    Default audio codec: %s.\n", d->name);
        if (ofmt->subtitle_codec != AV_CODEC_ID_NONE && (d = avcodec_descriptor_get(ofmt->subtitle_codec)))
            printf("    Default subtitle codec: %s.\n", d->name);
    }
    if (cls)
        show_help_children(cls, muxer ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM);
}

// Prints one line per static pad, giving its index, name and media type, then notes dynamic or
// absent pads.
static void print_filter_pads(const AVFilter* f, bool outputs) {
    unsigned n = avfilter_filter_pad_count(f, outputs);
    const AVFilterPad* pads = outputs ? f->outputs : f->inputs;
    for (unsigned i = 0; i < n; i++)
        printf("       #%d: %s (%s)\n", (int)i, avfilter_pad_get_name(pads, (int)i),
               av_get_media_type_string(avfilter_pad_get_type(pads, (int)i)));
    // The dynamic flag is checked first, so a filter with dynamic pads never reports itself as a
    // source or sink. Zero pads without the flag mean a source when inputs are listed and a sink
    // when outputs are listed.
    if (f->flags & (outputs ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS))
        printf("        dynamic (depending on the options)\n");
    else if (!n)
        printf("        none (%s filter)\n", outputs ? "sink" : "source");
}

static void show_help_filter(const char* name) {
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
        return;
    }
    const AVFilter* f = avfilter_get_by_name(name);
    if (!f) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", name);
        return;
    }
    printf("Filter %s\n", f->name);
    if (f->description)
        printf("  %s\n", f->description);
    if (f->flags & AVFILTER_FLAG_SLICE_THREADS)
        printf("    slice threading supported\n");
    printf("    Inputs:\n");
    print_filter_pads(f, false);
    printf("    Outputs:\n");
    print_filter_pads(f, true);
    if (f->priv_class)
        show_help_children(f->priv_class,
                           AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
    if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
        printf("This filter has support for timeline through the 'enable' option.\n");
}

static void show_help_bsf(const char* name) {
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No bitstream filter name specified.\n");
        return;
    }
    const AVBitStreamFilter* bsf = av_bsf_get_by_name(name);
    if (!bsf) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown bit stream filter '%s'.\n", name);
        return;
    }
    printf("Bit stream filter %s\n", bsf->name);
    if (bsf->codec_ids) {
        std::vector<std::string> words;
        // The codec list ends at AV_CODEC_ID_NONE.
        for (const AVCodecID* id = bsf->codec_ids; *id != AV_CODEC_ID_NONE; id++)
            words.push_back(avcodec_get_name(*id));
        print_words("Supported codecs", words, false);
    }
    if (bsf->priv_class)
        show_help_children(bsf->priv_class, AV_OPT_FLAG_BSF_PARAM);
}

static void show_help_protocol(const char* name) {
    if (!name) {
        av_log(nullptr, AV_LOG_ERROR, "No protocol name specified.\n");
        return;
    }
    // The protocol's option class is looked up by name; when none is returned, the name is
    // reported as unknown.
    const AVClass* cls = avio_protocol_get_class(name);
    if (!cls) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown protocol '%s'.\n", name);
        return;
    }
    show_help_children(cls, AV_OPT_FLAG_DECODING_PARAM | AV_OPT_FLAG_ENCODING_PARAM);
}

// The argument is split at its first '='. For example, "decoder=foo" gives topic "decoder" and
// name "foo".
int info_help(FileOptions*, const char*, const char* arg) {
    Listing listing;
    std::string topic = arg ? arg : "";
    std::string par;
    bool has_par = false;
    size_t eq = topic.find('=');
    if (eq != std::string::npos) {
        par = topic.substr(eq + 1);
        topic.resize(eq);
        has_par = true;
    }
    // Without '=' the name is null, so "-h decoder" reports that no codec name was given.
    // "decoder=" instead passes an empty name, which fails the lookup and is reported as unknown.
    const char* name = has_par ? par.c_str() : nullptr;
    if (topic.empty() || topic == "long" || topic == "full") {
        // Both "long" and "full" produce the expert table; only plain "-h" passes false.
        show_help_options_table(!topic.empty());
        if (topic == "full") {
            // "full" then appends the option trees of the libraries' generic classes, each
            // filtered by the flags relevant to it.
            const int codec_flags = AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM;
            show_help_children(avcodec_get_class(), codec_flags);
            show_help_children(avformat_get_class(), codec_flags);
            show_help_children(sws_get_class(), codec_flags);
            // The resampler tree is filtered by the audio flag alone.
            show_help_children(swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
            show_help_children(avfilter_get_class(), AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM |
                                                         AV_OPT_FLAG_FILTERING_PARAM);
            show_help_children(av_bsf_get_class(),
                               AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_BSF_PARAM);
        }
    } else if (topic == "decoder") {
        show_help_codec(name, false);
    } else if (topic == "encoder") {
        show_help_codec(name, true);
    } else if (topic == "demuxer") {
        show_help_format(name, false);
    } else if (topic == "muxer") {
        show_help_format(name, true);
    } else if (topic == "filter") {
        show_help_filter(name);
    } else if (topic == "bsf") {
        show_help_bsf(name);
    } else if (topic == "protocol") {
        show_help_protocol(name);
    } else {
        av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic.c_str());
        // An unknown topic is reported and then followed by the basic table.
        show_help_options_table(false);
    }
    return 0;
}

// ---- component listings ---------------------------------------------------------------------------------

static int show_formats_devices(int device_only, int muxdemuxers) {
    // device_only restricts the output to devices. muxdemuxers selects the component set: 0 lists
    // both, 1 only demuxers, 2 only muxers.
    Listing listing;
    printf(
        "%s\n"
        " D. = Demuxing supported\n"
        " .E = Muxing supported\n"
        " --\n",
        device_only ? "Devices:" : "File formats:");
    // A muxer and a demuxer with the same name merge into one row with both letters set.
    struct Row {
        std::string name;
        std::string long_name;
        bool d = false, e = false;
    };
    std::vector<Row> rows;
    // The first long name met for a name stays, muxers first.
    auto add = [&](const char* name, const char* long_name, bool d) {
        for (Row& r : rows) {
            if (r.name == name) {
                (d ? r.d : r.e) = true;
                return;
            }
        }
        // A missing long name becomes a single space.
        Row r{name, long_name ? long_name : " ", d, !d};
        rows.push_back(r);
    };
    void* it = nullptr;
    // Muxers are added first, so for a merged name the muxer's long name is the one printed.
    if (muxdemuxers != 1) {
        const AVOutputFormat* of;
        while ((of = av_muxer_iterate(&it))) {
            // A format counts as a device only when its private class is categorised as a device
            // of the matching direction.
            bool dev = of->priv_class && AV_IS_OUTPUT_DEVICE(of->priv_class->category);
            if (!device_only || dev)
                add(of->name, of->long_name, false);
        }
    }
    // The shared iterator must be reset before it is reused for the demuxer walk.
    it = nullptr;
    if (muxdemuxers != 2) {
        const AVInputFormat* ifmt;
        while ((ifmt = av_demuxer_iterate(&it))) {
            bool dev = ifmt->priv_class && AV_IS_INPUT_DEVICE(ifmt->priv_class->category);
            if (!device_only || dev)
                add(ifmt->name, ifmt->long_name, true);
        }
    }
    // After merging, names are unique, so this yields a plain byte-wise ascending order by name.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    for (const Row& r : rows)
        printf(" %c%c %-15s %s\n", r.d ? 'D' : ' ', r.e ? 'E' : ' ', r.name.c_str(), r.long_name.c_str());
    return 0;
}

int info_formats(FileOptions*, const char*, const char*) {
    // Every format, whether muxer or demuxer.
    return show_formats_devices(0, 0);
}
int info_muxers(FileOptions*, const char*, const char*) {
    // Passing 2 skips the demuxer walk, leaving only muxers.
    return show_formats_devices(0, 2);
}
int info_demuxers(FileOptions*, const char*, const char*) {
    // Passing 1 skips the muxer walk, leaving only demuxers.
    return show_formats_devices(0, 1);
}
int info_devices(FileOptions*, const char*, const char*) {
    // Only formats whose class category marks them as devices.
    return show_formats_devices(1, 0);
}

// Letters match the legends of the codec and filter listings; any type not handled below shows as
// '?'.
static char media_type_char(AVMediaType t) {
    switch (t) {
        case AVMEDIA_TYPE_VIDEO:
            return 'V';
        case AVMEDIA_TYPE_AUDIO:
            return 'A';
        case AVMEDIA_TYPE_DATA:
            return 'D';
        case AVMEDIA_TYPE_SUBTITLE:
            return 'S';
        case AVMEDIA_TYPE_ATTACHMENT:
            return 'T';
        default:
            return '?';
    }
}

// Codec descriptors ordered by media type, then by name.
static std::vector<const AVCodecDescriptor*> sorted_descriptors() {
    // Sorting is by the numeric media-type value first, then by strcmp of the name.
    std::vector<const AVCodecDescriptor*> v;
    const AVCodecDescriptor* desc = nullptr;
    // Starting from null, avcodec_descriptor_next walks every descriptor once.
    while ((desc = avcodec_descriptor_next(desc)))
        v.push_back(desc);
    std::sort(v.begin(), v.end(), [](const AVCodecDescriptor* a, const AVCodecDescriptor* b) {
        if (a->type != b->type)
            return a->type < b->type;
        return strcmp(a->name, b->name) < 0;
    });
    return v;
}

// The encoders or decoders of one codec id, in the libraries' order.
static std::vector<const AVCodec*> codecs_for_id(AVCodecID id, bool encoder) {
    // Walks every codec in the library on each call; info_codecs calls this up to four times per
    // descriptor.
    std::vector<const AVCodec*> v;
    void* it = nullptr;
    const AVCodec* c;
    while ((c = av_codec_iterate(&it))) {
        if (c->id == id && (encoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c)))
            v.push_back(c);
    }
    return v;
}

// The list is printed only when some implementation's name differs from the descriptor's, and then
// all of them are listed. For example, descriptor "x" with decoders "x" and "x_hw" prints "
// (decoders: x x_hw )".
static void print_codec_names(const AVCodecDescriptor* desc, bool encoder) {
    std::vector<const AVCodec*> v = codecs_for_id(desc->id, encoder);
    bool other = false;
    for (const AVCodec* c : v)
        other |= strcmp(c->name, desc->name) != 0;
    if (!other)
        return;
    printf(" (%s: ", encoder ? "encoders" : "decoders");
    for (const AVCodec* c : v)
        printf("%s ", c->name);
    printf(")");
}

int info_codecs(FileOptions*, const char*, const char*) {
    Listing listing;
    printf(
        "Codecs:\n"
        " D..... = Decoding supported\n"
        " .E.... = Encoding supported\n"
        " ..V... = Video codec\n"
        " ..A... = Audio codec\n"
        " ..S... = Subtitle codec\n"
        " ..D... = Data codec\n"
        " ..T... = Attachment codec\n"
        " ...I.. = Intra frame-only codec\n"
        " ....L. = Lossy compression\n"
        " .....S = Lossless compression\n"
        " -------\n");
    for (const AVCodecDescriptor* desc : sorted_descriptors()) {
        // Any descriptor whose name contains "_deprecated" is left out of the table.
        if (strstr(desc->name, "_deprecated"))
            continue;
        // The six columns follow the legend above: decode, encode, type, intra-only, lossy,
        // lossless. The name is padded to 20 columns.
        printf(" %c%c%c%c%c%c %-20s %s", codecs_for_id(desc->id, false).empty() ? '.' : 'D',
               codecs_for_id(desc->id, true).empty() ? '.' : 'E', media_type_char(desc->type),
               (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
               (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
               (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.', desc->name,
               desc->long_name ? desc->long_name : "");
        // The decoder list comes before the encoder list, on the same line.
        print_codec_names(desc, false);
        print_codec_names(desc, true);
        printf("\n");
    }
    return 0;
}

// Encoders or decoders are grouped by descriptor order, so by type and then codec name. A codec
// whose id has no descriptor is not listed.
static int print_codecs(bool encoder) {
    Listing listing;
    printf(
        "%s:\n"
        " V..... = Video\n"
        " A..... = Audio\n"
        " S..... = Subtitle\n"
        " .F.... = Frame-level multithreading\n"
        " ..S... = Slice-level multithreading\n"
        " ...X.. = Codec is experimental\n"
        " ....B. = Supports draw_horiz_band\n"
        " .....D = Supports direct rendering method 1\n"
        " ------\n",
        encoder ? "Encoders" : "Decoders");
    for (const AVCodecDescriptor* desc : sorted_descriptors()) {
        for (const AVCodec* c : codecs_for_id(desc->id, encoder)) {
            printf(" %c%c%c%c%c%c %-20s %s", media_type_char(c->type),
                   (c->capabilities & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                   (c->capabilities & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
                   (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                   (c->capabilities & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.',
                   (c->capabilities & AV_CODEC_CAP_DR1) ? 'D' : '.', c->name,
                   c->long_name ? c->long_name : "");
            // The codec id's name is added only when it differs from the implementation's name.
            if (strcmp(c->name, desc->name))
                printf(" (codec %s)", desc->name);
            printf("\n");
        }
    }
    return 0;
}

int info_decoders(FileOptions*, const char*, const char*) {
    return print_codecs(false);
}
int info_encoders(FileOptions*, const char*, const char*) {
    return print_codecs(true);
}

int info_bsfs(FileOptions*, const char*, const char*) {
    Listing listing;
    printf("Bitstream filters:\n");
    void* it = nullptr;
    const AVBitStreamFilter* bsf;
    while ((bsf = av_bsf_iterate(&it)))
        printf("%s\n", bsf->name);
    printf("\n");
    return 0;
}

// Passing 0 enumerates input protocols and 1 enumerates output protocols.
int info_protocols(FileOptions*, const char*, const char*) {
    Listing listing;
    printf("Supported file protocols:\nInput:\n");
    void* opaque = nullptr;
    const char* name;
    while ((name = avio_enum_protocols(&opaque, 0)))
        printf("  %s\n", name);
    printf("Output:\n");
    // The enumeration state must be reset between the two passes, or the output pass would start
    // where the input pass ended.
    opaque = nullptr;
    while ((name = avio_enum_protocols(&opaque, 1)))
        printf("  %s\n", name);
    return 0;
}

// Dynamic pads yield "N", no pads yield "|", and otherwise there is one type letter per pad. For
// example, two video inputs and one audio output make "VV->A".
static std::string filter_pad_summary(const AVFilter* f, bool outputs) {
    if (f->flags & (outputs ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS))
        return "N";
    unsigned n = avfilter_filter_pad_count(f, outputs);
    if (!n)
        return "|";
    std::string s;
    const AVFilterPad* pads = outputs ? f->outputs : f->inputs;
    for (unsigned i = 0; i < n; i++)
        s += media_type_char(avfilter_pad_get_type(pads, (int)i));
    return s;
}

int info_filters(FileOptions*, const char*, const char*) {
    Listing listing;
    printf(
        "Filters:\n"
        "  T.. = Timeline support\n"
        "  .S. = Slice threading\n"
        "  ..C = Command support\n"
        "  A = Audio input/output\n"
        "  V = Video input/output\n"
        "  N = Dynamic number and/or type of input/output\n"
        "  | = Source or sink filter\n");
    void* it = nullptr;
    const AVFilter* f;
    while ((f = av_filter_iterate(&it))) {
        std::string pads = filter_pad_summary(f, false) + "->" + filter_pad_summary(f, true);
        // The three flag columns are followed by the name padded to 17 and the pad summary padded
        // to 10. 'C' is shown whenever the filter has a command handler.
        printf(" %c%c%c %-17s %-10s %s\n", (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
               (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', f->process_command ? 'C' : '.', f->name,
               pads.c_str(), f->description ? f->description : "");
    }
    return 0;
}

int info_pix_fmts(FileOptions*, const char*, const char*) {
    Listing listing;
    printf(
        "Pixel formats:\n"
        "I.... = Supported Input  format for conversion\n"
        ".O... = Supported Output format for conversion\n"
        "..H.. = Hardware accelerated format\n"
        "...P. = Paletted format\n"
        "....B = Bitstream format\n"
        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n"
        "-----\n");
    const AVPixFmtDescriptor* d = nullptr;
    while ((d = av_pix_fmt_desc_next(d))) {
        AVPixelFormat f = av_pix_fmt_desc_get_id(d);
        printf("%c%c%c%c%c %-16s       %d            %3d      %d", sws_isSupportedInput(f) ? 'I' : '.',
               sws_isSupportedOutput(f) ? 'O' : '.', (d->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
               (d->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.',
               (d->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', d->name, d->nb_components,
               av_get_bits_per_pixel(d), d->comp[0].depth);
        // Remaining depths are joined with '-', so three 8-bit components print "8-8-8".
        for (int i = 1; i < d->nb_components; i++)
            printf("-%d", d->comp[i].depth);
        printf("\n");
    }
    return 0;
}

int info_layouts(FileOptions*, const char*, const char*) {
    Listing listing;
    printf("Individual channels:\nNAME           DESCRIPTION\n");
    // Probes channel ids 0 through 62. Ids the library cannot name, and names beginning "USR", are
    // skipped.
    for (int i = 0; i < 63; i++) {
        char name[32], desc[128];
        if (av_channel_name(name, sizeof(name), (AVChannel)i) < 0 || !strncmp(name, "USR", 3))
            continue;
        av_channel_description(desc, sizeof(desc), (AVChannel)i);
        printf("%-14s %s\n", name, desc);
    }
    printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
    void* it = nullptr;
    const AVChannelLayout* l;
    // Each standard layout is printed under its described name, followed by its channels in index
    // order.
    while ((l = av_channel_layout_standard(&it))) {
        char name[128];
        av_channel_layout_describe(l, name, sizeof(name));
        printf("%-14s ", name);
        for (int c = 0; c < l->nb_channels; c++) {
            char cn[32];
            av_channel_name(cn, sizeof(cn), av_channel_layout_channel_from_index(l, (unsigned)c));
            // Channel names are joined with '+', with no separator before the first.
            printf("%s%s", c ? "+" : "", cn);
        }
        printf("\n");
    }
    return 0;
}

int info_sample_fmts(FileOptions*, const char*, const char*) {
    Listing listing;
    char buf[64];
    // Starting at -1 passes AV_SAMPLE_FMT_NONE, for which av_get_sample_fmt_string writes the
    // column header line. The formats that follow are printed one per line.
    for (int i = -1; i < AV_SAMPLE_FMT_NB; i++)
        printf("%s\n", av_get_sample_fmt_string(buf, sizeof(buf), (AVSampleFormat)i));
    return 0;
}

int info_dispositions(FileOptions*, const char*, const char*) {
    Listing listing;
    // Each single bit of a 32-bit flag word is tried; only bits the library has a name for are
    // printed.
    for (int i = 0; i < 32; i++) {
        const char* name = av_disposition_to_string(1 << i);
        if (name)
            printf("%s\n", name);
    }
    return 0;
}

int info_colors(FileOptions*, const char*, const char*) {
    Listing listing;
    printf("%-32s #RRGGBB\n", "name");
    const char* name;
    const uint8_t* rgb;
    // The index advances until the library returns no name; rgb points at three bytes, red, green
    // and blue.
    for (int i = 0; (name = av_get_known_color_name(i, &rgb)); i++)
        printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    return 0;
}

// A null class is never treated as audio.
static bool audio_category(const AVClass* cls) {
    return cls && (cls->category == AV_CLASS_CATEGORY_DEVICE_AUDIO_INPUT ||
                   cls->category == AV_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT);
}

// Devices named by the argument (all of them when it names none; "devicename[,opt=val[:opt=val...]]"), each
// with its list of sources or sinks as the device itself reports it.
static int print_device_list(const char* arg, bool sources) {
    Listing listing;
    const char* what = sources ? "sources" : "sinks";
    std::string dev = arg ? arg : "";
    AVDictionary* opts = nullptr;
    // For example, "dev,a=1:b=2" gives name "dev" and options {a: 1, b: 2}.
    size_t comma = dev.find(',');
    if (comma != std::string::npos) {
        if (av_dict_parse_string(&opts, dev.c_str() + comma + 1, "=", ":", 0) < 0) {
            av_dict_free(&opts);
            // On a parse failure, nothing is listed and the partly filled dictionary is freed.
            return AVERROR(EINVAL);
        }
        dev.resize(comma);
    }
    // An empty name prints this hint but still lists every device.
    if (dev.empty())
        printf(
            "\nDevice name is not provided.\nYou can pass devicename[,opt1=val1[,opt2=val2...]] as an "
            "argument.\n\n");
    auto print_list = [&](const char* name, int ret, AVDeviceInfoList* list) {
        printf("Auto-detected %s for %s:\n", what, name);
        // A failed listing prints the error but still carries the device header above it.
        if (ret < 0) {
            char err[AV_ERROR_MAX_STRING_SIZE];
            printf("Cannot list %s: %s\n", what, av_make_error_string(err, sizeof(err), ret));
            return;
        }
        for (int i = 0; i < list->nb_devices; i++) {
            const AVDeviceInfo* d = list->devices[i];
            // The device the listing marks as default is prefixed with '*'.
            printf("%s %s [%s] (", list->default_device == i ? "*" : " ", d->device_name,
                   d->device_description);
            if (d->nb_media_types > 0) {
                for (int j = 0; j < d->nb_media_types; j++)
                    printf("%s%s", j ? ", " : "", av_get_media_type_string(d->media_types[j]));
            } else {
                printf("none");
            }
            printf(")\n");
        }
    };
    // Every device of one kind that the name selects, through the kind's iterator and listing call. A
    // device of both kinds (lavfi) is listed once, with the video devices.
    auto list_devices = [&](bool video, auto next, auto list_of) {
        // next is the kind's device iterator and list_of its listing call, so one loop serves
        // sources and sinks, audio and video.
        for (auto f = next(nullptr); f; f = next(f)) {
            if (!dev.empty() && !av_match_name(dev.c_str(), f->name))
                continue;
            // The audio pass keeps only devices whose class is categorised as audio, which keeps a
            // device of both kinds out of that pass.
            if (!video && !audio_category(f->priv_class))
                continue;
            AVDeviceInfoList* list = nullptr;
            AVDictionary* o = nullptr;
            // Each device gets its own copy of the parsed options, freed right after the call, so
            // every device starts from the same parsed options.
            av_dict_copy(&o, opts, 0);
            int ret = list_of(f, nullptr, o, &list);
            av_dict_free(&o);
            print_list(f->name, ret, list);
            // Each device's list is freed before the next device is queried.
            avdevice_free_list_devices(&list);
        }
    };
    // The audio pass runs first (video = 0), then the video pass.
    for (int video = 0; video < 2; video++) {
        if (sources)
            list_devices(video, video ? av_input_video_device_next : av_input_audio_device_next,
                         avdevice_list_input_sources);
        else
            list_devices(video, video ? av_output_video_device_next : av_output_audio_device_next,
                         avdevice_list_output_sinks);
    }
    // The parsed options are freed once, after both passes.
    av_dict_free(&opts);
    return 0;
}

int info_sources(FileOptions*, const char*, const char* arg) {
    return print_device_list(arg, true);
}
int info_sinks(FileOptions*, const char*, const char* arg) {
    return print_device_list(arg, false);
}

int info_hwaccels(FileOptions*, const char*, const char*) {
    Listing listing;
    printf("Hardware acceleration methods:\n");
    AVHWDeviceType type = AV_HWDEVICE_TYPE_NONE;
    // Iteration starts from NONE and stops when the library returns NONE again.
    while ((type = av_hwdevice_iterate_types(type)) != AV_HWDEVICE_TYPE_NONE)
        printf("%s\n", av_hwdevice_get_type_name(type));
    printf("\n");
    return 0;
}
