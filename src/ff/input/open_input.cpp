// SPDX-License-Identifier: GPL-3.0-or-later
// Opening one input file of the command line: its format and demuxer options, probing, the start
// position (-ss, -sseof), its streams, the dump of what was found, and the file's record for the run.
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "ff/ffmpeg.h"
#include "ff/input/input_streams.h"
#include "ff/input/input_window.h"
#include "ff/input/reader.h"

namespace castora::input {

namespace {

int log_fatal(int level, const std::string& text, int status = AVERROR(EINVAL)) {
    av_log(nullptr, level, "%s", text.c_str());
    return fatal(status);
}

bool format_has_option(const AVInputFormat* format, const char* name) {
    return format && format->priv_class &&
           av_opt_find(const_cast<AVClass**>(&format->priv_class), name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

WindowOptions window_of(const OptionsContext* o) {
    return WindowOptions{o->start_time, o->start_time_eof, o->recording_time, o->stop_time};
}

void window_back(const WindowOptions& w, OptionsContext* o) {
    o->start_time = w.start;
    o->start_time_eof = w.from_end;
    o->recording_time = w.length;
    o->stop_time = w.stop;
}

// The words for a note on the input's window; fatal notes end the run.
int tell(WindowNote note, const char* filename) {
    const std::string name = filename;
    switch (note) {
        case WindowNote::none:
            return 0;
        case WindowNote::stop_ignored:
            av_log(nullptr, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
            return 0;
        case WindowNote::stop_before_start:
            return log_fatal(AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
        case WindowNote::from_end_ignored:
            av_log(nullptr, AV_LOG_WARNING, "%s",
                   ("Cannot use -ss and -sseof both, using -ss for " + name + "\n").c_str());
            return 0;
        case WindowNote::from_end_not_negative:
            return log_fatal(AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
        case WindowNote::from_end_unknown:
            av_log(nullptr, AV_LOG_WARNING, "%s",
                   ("Cannot use -sseof, duration of " + name + " not known\n").c_str());
            return 0;
        case WindowNote::from_end_before_start:
            av_log(nullptr, AV_LOG_WARNING, "%s",
                   ("-sseof value seeks to before start of file " + name + "; ignored\n").c_str());
            return 0;
    }
    return 0;
}

// Options of the command line that a raw or device demuxer takes as its own (the last value given).
// Some only go to demuxers that declare them.
void demuxer_options_from_command(OptionsContext* o, const AVInputFormat* format) {
    struct Passed {
        const char* key;
        std::vector<SpecifierOpt> OptionsContext::*given;
        bool number;
        bool declared_only;
    };
    static const Passed kPassed[] = {{"sample_rate", &OptionsContext::audio_sample_rate, true, false},
                                     {"channels", &OptionsContext::audio_channels, true, true},
                                     {"framerate", &OptionsContext::frame_rates, false, true},
                                     {"video_size", &OptionsContext::frame_sizes, false, false},
                                     {"pixel_format", &OptionsContext::frame_pix_fmts, false, false}};
    for (const Passed& p : kPassed) {
        const std::vector<SpecifierOpt>& values = o->*p.given;
        if (values.empty() || (p.declared_only && !format_has_option(format, p.key)))
            continue;
        const SpecifierOpt& last = values.back();
        if (p.number)
            av_dict_set_int(&o->g->format_opts, p.key, last.i, 0);
        else
            av_dict_set(&o->g->format_opts, p.key, last.str.c_str(), 0);
    }
}

// -c:v, -c:a, -c:s, -c:d given for the whole file: the demuxer uses those decoders while probing.
int force_decoders(OptionsContext* o, AVFormatContext* ic) {
    struct Slot {
        const char* letter;
        AVMediaType type;
        AVCodecID* id;
        const AVCodec** codec;
    };
    const Slot slots[] = {{"v", AVMEDIA_TYPE_VIDEO, &ic->video_codec_id, &ic->video_codec},
                          {"a", AVMEDIA_TYPE_AUDIO, &ic->audio_codec_id, &ic->audio_codec},
                          {"s", AVMEDIA_TYPE_SUBTITLE, &ic->subtitle_codec_id, &ic->subtitle_codec},
                          {"d", AVMEDIA_TYPE_DATA, &ic->data_codec_id, &ic->data_codec}};
    for (const Slot& slot : slots) {
        const std::string name = match_per_type(o->codec_names, slot.letter);
        if (name.empty())
            continue;
        int status = 0;
        const AVCodec* codec = find_codec(name.c_str(), slot.type, 0, &status);
        if (!codec)
            return status;
        *slot.id = codec->id;
        *slot.codec = codec;
    }
    return 0;
}

int probe_streams(OptionsContext* o, AVFormatContext* ic, const char* filename) {
    AVDictionary** per_stream = nullptr;
    if (int r = setup_find_stream_info_opts(ic, o->g->codec_opts, &per_stream); r < 0)
        return r;
    const int counted = static_cast<int>(ic->nb_streams);
    const int found = avformat_find_stream_info(ic, per_stream);
    free_stream_info_opts(per_stream, counted);
    if (found >= 0)
        return 0;
    av_log(nullptr, AV_LOG_FATAL, "%s: could not find codec parameters\n", filename);
    // a file whose streams are known in part is still used
    return ic->nb_streams == 0 ? fatal(found) : 0;
}

// -ss: the demuxer goes to the start. Returns the start in the file's time (its own start included
// unless -seek_timestamp).
int64_t go_to_start(const OptionsContext* o, AVFormatContext* ic, const char* filename) {
    const bool asked = o->start_time != AV_NOPTS_VALUE;
    int64_t position = asked ? o->start_time : 0;
    if (ic->start_time != AV_NOPTS_VALUE && !o->seek_timestamp)
        position += ic->start_time;
    if (!asked)
        return position;
    bool reordering = false;
    for (unsigned i = 0; i < ic->nb_streams && !reordering; ++i)
        reordering = ic->streams[i]->codecpar->video_delay != 0;
    const int64_t target = seek_target(position, reordering, ic->iformat->flags & AVFMT_SEEK_TO_PTS);
    if (avformat_seek_file(ic, -1, INT64_MIN, target, target, 0) < 0)
        av_log(nullptr, AV_LOG_WARNING, "%s: could not seek to position %0.3f\n", filename,
               static_cast<double>(position) / AV_TIME_BASE);
    return position;
}

// -dump_attachment: an attachment stream's data into the named file, or the one its "filename" tag names.
int dump_attachment(const AVStream* st, std::string target) {
    const AVCodecParameters* par = st->codecpar;
    if (par->extradata_size == 0) {
        av_log(nullptr, AV_LOG_WARNING, "No extradata to dump in stream #%d:%d.\n", 0, st->index);
        return 0;
    }
    if (target.empty()) {
        if (const AVDictionaryEntry* tag = av_dict_get(st->metadata, "filename", nullptr, 0))
            target = tag->value;
    }
    if (target.empty())
        return log_fatal(AV_LOG_FATAL, "No filename specified and no 'filename' tag in stream #0:" +
                                           std::to_string(st->index) + ".\n");
    if (int r = assert_file_overwrite(target.c_str()); r < 0)
        return r;
    struct Closer {
        void operator()(AVIOContext* io) const { avio_close(io); }  // flushes what is buffered
    };
    AVIOContext* opened = nullptr;
    const AVIOInterruptCB interrupt{io_interrupt_check, nullptr};
    const int status = avio_open2(&opened, target.c_str(), AVIO_FLAG_WRITE, &interrupt, nullptr);
    if (status < 0)
        return log_fatal(AV_LOG_FATAL, "Could not open file " + target + " for writing.\n", status);
    std::unique_ptr<AVIOContext, Closer> file(opened);
    avio_write(file.get(), par->extradata, par->extradata_size);
    return 0;
}

int dump_attachments(OptionsContext* o, AVFormatContext* ic) {
    for (const SpecifierOpt& wanted : o->dump_attachment) {
        for (unsigned i = 0; i < ic->nb_streams; ++i) {
            AVStream* st = ic->streams[i];
            const int match = match_stream_specifier(ic, st, wanted.specifier.c_str());
            if (match < 0)
                return fatal(match);
            if (match == 0 || st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT)
                continue;
            if (int r = dump_attachment(st, wanted.str); r < 0)
                return r;
        }
    }
    return 0;
}

using DemuxerHolder = std::unique_ptr<AVFormatContext, DemuxerClose>;

// The demuxer opened on `filename` with the command line's options, its I/O interruptible through the
// file's record. Null after a failure, with *status the step's result: 0 when the open itself failed, as
// the run goes on with the rest of the command line and fails at its end.
DemuxerHolder open_demuxer(OptionsContext* o, const AVInputFormat* format, const char* filename,
                           SourceFile* record, int* status) {
    AVFormatContext* made = avformat_alloc_context();
    if (made == nullptr) {
        *status = fatal(AVERROR(ENOMEM));
        return nullptr;
    }
    demuxer_options_from_command(o, format);
    if (const int forced = force_decoders(o, made); forced < 0) {
        avformat_free_context(made);
        *status = forced;
        return nullptr;
    }
    made->flags |= AVFMT_FLAG_NONBLOCK | (o->bitexact ? AVFMT_FLAG_BITEXACT : 0);
    made->interrupt_callback = AVIOInterruptCB{io_interrupt_check, record};

    // MPEG-TS inputs scan every PMT unless the user said otherwise; the key is ours and is taken back
    AVDictionary** given = &o->g->format_opts;
    const bool scan_pmts_ours = av_dict_get(*given, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE) == nullptr;
    if (scan_pmts_ours)
        av_dict_set(given, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    if (const int opened = avformat_open_input(&made, filename, format, given); opened < 0) {
        print_error(filename, opened);
        if (opened == AVERROR_PROTOCOL_NOT_FOUND)
            av_log(nullptr, AV_LOG_ERROR, "Did you mean file:%s?\n", filename);
        mark_run_failed();
        *status = 0;
        return nullptr;
    }
    DemuxerHolder demuxer(made);
    if (scan_pmts_ours)
        av_dict_set(given, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    remove_avoptions(given, o->g->codec_opts);
    *status = check_avoptions(*given);  // an option neither the demuxer nor a decoder knows
    if (*status < 0)
        return nullptr;
    return demuxer;
}

// The streams a new file added to the run's table go again when its opening fails after they were added.
class AddedStreams {
public:
    explicit AddedStreams(std::vector<std::unique_ptr<SourceStream>>& table)
        : table_(table), first_(table.size()) {}
    ~AddedStreams() {
        if (!kept_)
            table_.resize(first_);
    }
    AddedStreams(const AddedStreams&) = delete;
    AddedStreams& operator=(const AddedStreams&) = delete;
    int first() const { return static_cast<int>(first_); }
    void keep() { kept_ = true; }

private:
    std::vector<std::unique_ptr<SourceStream>>& table_;
    const size_t first_;
    bool kept_ = false;
};

// -readrate must not be negative; -re is 1 unless -readrate says otherwise.
int check_read_rate(const OptionsContext* o, int file_index) {
    if (o->readrate < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Option -readrate for Input #%d is %0.3f; it must be non-negative.\n",
               file_index + 1, o->readrate);
        return fatal();
    }
    if (o->readrate && o->rate_emu)
        av_log(nullptr, AV_LOG_WARNING, "Both -readrate and -re set for Input #%d. Using -readrate %0.3f.\n",
               file_index + 1, o->readrate);
    return 0;
}

// The file's window and reading settings. Time stamps start at zero at the start position; with -copyts
// they stay the file's own (or start at its start with -start_at_zero).
void describe_file(SourceFile& f, const OptionsContext* o, const AVFormatContext& demuxer, int64_t position) {
    const Engine& e = engine();
    int64_t origin = position;
    if (e.copy_ts)
        origin = e.start_at_zero && demuxer.start_time != AV_NOPTS_VALUE ? demuxer.start_time : 0;
    f.stream_count = static_cast<int>(demuxer.nb_streams);
    f.window = SourceFile::Window{o->input_ts_offset, o->input_ts_offset - origin, o->start_time,
                                  o->recording_time, o->accurate_seek};
    f.read_rate = o->readrate ? o->readrate : (o->rate_emu ? 1.0f : 0.0f);
    f.queue_size = o->thread_queue_size;
}

}  // namespace

}  // namespace castora::input

using namespace castora::input;

int open_source_file(OptionsContext* o, const char* filename) {
    Engine& e = engine();
    WindowOptions window = window_of(o);
    const int too_short = tell(settle_length(&window), filename);
    window_back(window, o);
    if (too_short < 0)
        return too_short;

    const AVInputFormat* format = nullptr;
    if (!o->format.empty() && !(format = av_find_input_format(o->format.c_str())))
        return log_fatal(AV_LOG_FATAL, "Unknown input format: '" + o->format + "'\n");

    if (std::strcmp(filename, "-") == 0)
        filename = "pipe:";
    if (std::strncmp(filename, "pipe:", 5) == 0 || std::strcmp(filename, "/dev/stdin") == 0)
        e.stdin_interaction = 0;  // the input is on standard input: no keys are read from it

    // The file's record exists before the open: its stop flag interrupts blocking reads from then on.
    auto file = std::make_unique<SourceFile>();
    int status = 0;
    DemuxerHolder ic = open_demuxer(o, format, filename, file.get(), &status);
    if (!ic)
        return status;

    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVCodec* unused = nullptr;
        if (int r = choose_decoder(o, ic.get(), ic->streams[i], &unused); r < 0)
            return r;
    }
    if (o->find_stream_info && e.find_stream_info) {
        if (int r = probe_streams(o, ic.get(), filename); r < 0)
            return r;
    }
    window = window_of(o);
    const int bad_start = tell(settle_start(&window, ic->duration), filename);
    window_back(window, o);
    if (bad_start < 0)
        return bad_start;
    const int64_t position = go_to_start(o, ic.get(), filename);

    const int file_index = static_cast<int>(e.source_files.size());
    AddedStreams added(e.source_streams);
    std::vector<double> scales;
    if (int r = add_input_streams(o, ic.get(), file_index, &scales); r < 0)
        return r;
    av_dump_format(ic.get(), file_index, filename, 0);
    if (int r = dump_attachments(o, ic.get()); r < 0)
        return r;
    if (int r = check_read_rate(o, file_index); r < 0)
        return r;
    added.keep();

    SourceFile& f = *file;
    f.first_stream = added.first();
    describe_file(f, o, *ic, position);
    f.demuxer = std::move(ic);
    f.reader.reset(new FileReader(f, file_index, o->loop, scales));
    e.source_files.push_back(std::move(file));

    return check_unused_codec_options(o->g->codec_opts, f.first_stream,
                                      static_cast<int>(e.source_streams.size()), false, file_index, filename);
}
