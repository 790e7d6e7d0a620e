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

WindowOptions window_of(const FileOptions* o) {
    return WindowOptions{o->span.start, o->span.start_from_end, o->span.duration, o->span.stop};
}

void window_back(const WindowOptions& w, FileOptions* o) {
    o->span.start = w.start;
    o->span.start_from_end = w.from_end;
    o->span.duration = w.length;
    o->span.stop = w.stop;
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
void demuxer_options_from_command(FileOptions* o, const AVInputFormat* format) {
    struct Passed {
        const char* key;
        std::vector<ScopedValue> FileOptions::StreamValues::*given;
        bool number;
        bool declared_only;
    };
    static const Passed kPassed[] = {
        {"sample_rate", &FileOptions::StreamValues::sample_rate, true, false},
        {"channels", &FileOptions::StreamValues::channels, true, true},
        {"framerate", &FileOptions::StreamValues::frame_rate, false, true},
        {"video_size", &FileOptions::StreamValues::frame_size, false, false},
        {"pixel_format", &FileOptions::StreamValues::pixel_format, false, false}};
    for (const Passed& p : kPassed) {
        const std::vector<ScopedValue>& values = o->by_stream.*p.given;
        if (values.empty() || (p.declared_only && !format_has_option(format, p.key)))
            continue;
        const ScopedValue& last = values.back();
        if (p.number)
            av_dict_set_int(&o->group->dicts.format, p.key, last.as_int, 0);
        else
            av_dict_set(&o->group->dicts.format, p.key, last.text.c_str(), 0);
    }
}

// -c:v, -c:a, -c:s, -c:d given for the whole file: the demuxer uses those decoders while probing.
int force_decoders(FileOptions* o, AVFormatContext* ic) {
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
        const std::string name = text_for_type(o->by_stream.codec, slot.letter);
        if (name.empty())
            continue;
        int status = 0;
        const AVCodec* codec = codec_by_name(name.c_str(), slot.type, 0, &status);
        if (!codec)
            return status;
        *slot.id = codec->id;
        *slot.codec = codec;
    }
    return 0;
}

int probe_streams(FileOptions* o, AVFormatContext* ic, const char* filename) {
    AVDictionary** per_stream = nullptr;
    if (int r = probe_options_per_stream(ic, o->group->dicts.codec, &per_stream); r < 0)
        return r;
    const int counted = static_cast<int>(ic->nb_streams);
    const int found = avformat_find_stream_info(ic, per_stream);
    free_probe_options(per_stream, counted);
    if (found >= 0)
        return 0;
    av_log(nullptr, AV_LOG_FATAL, "%s: could not find codec parameters\n", filename);
    // a file whose streams are known in part is still used
    return ic->nb_streams == 0 ? fatal(found) : 0;
}

// -ss: the demuxer goes to the start. Returns the start in the file's time (its own start included
// unless -seek_timestamp).
int64_t go_to_start(const FileOptions* o, AVFormatContext* ic, const char* filename) {
    const bool asked = o->span.start != AV_NOPTS_VALUE;
    int64_t position = asked ? o->span.start : 0;
    if (ic->start_time != AV_NOPTS_VALUE && !o->input.seek_by_timestamp)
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
    if (int r = confirm_output_overwrite(target.c_str()); r < 0)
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

int dump_attachments(FileOptions* o, AVFormatContext* ic) {
    for (const ScopedValue& wanted : o->by_stream.dump_to) {
        for (unsigned i = 0; i < ic->nb_streams; ++i) {
            AVStream* st = ic->streams[i];
            const int match = spec_matches(ic, st, wanted.scope.c_str());
            if (match < 0)
                return fatal(match);
            if (match == 0 || st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT)
                continue;
            if (int r = dump_attachment(st, wanted.text); r < 0)
                return r;
        }
    }
    return 0;
}

using DemuxerHolder = std::unique_ptr<AVFormatContext, DemuxerClose>;

// The demuxer opened on `filename` with the command line's options, its I/O interruptible through the
// file's record. Null after a failure, with *status the step's result: 0 when the open itself failed, as
// the run goes on with the rest of the command line and fails at its end.
DemuxerHolder open_demuxer(FileOptions* o, const AVInputFormat* format, const char* filename,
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
    AVDictionary** given = &o->group->dicts.format;
    const bool scan_pmts_ours = av_dict_get(*given, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE) == nullptr;
    if (scan_pmts_ours)
        av_dict_set(given, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    if (const int opened = avformat_open_input(&made, filename, format, given); opened < 0) {
        log_file_error(filename, opened);
        if (opened == AVERROR_PROTOCOL_NOT_FOUND)
            av_log(nullptr, AV_LOG_ERROR, "Did you mean file:%s?\n", filename);
        mark_run_failed();
        *status = 0;
        return nullptr;
    }
    DemuxerHolder demuxer(made);
    if (scan_pmts_ours)
        av_dict_set(given, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    drop_consumed_options(given, o->group->dicts.codec);
    *status = reject_unused_options(*given);  // an option neither the demuxer nor a decoder knows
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
int check_read_rate(const FileOptions* o, int file_index) {
    if (o->input.read_rate < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Option -readrate for Input #%d is %0.3f; it must be non-negative.\n",
               file_index + 1, o->input.read_rate);
        return fatal();
    }
    if (o->input.read_rate && o->input.native_rate)
        av_log(nullptr, AV_LOG_WARNING, "Both -readrate and -re set for Input #%d. Using -readrate %0.3f.\n",
               file_index + 1, o->input.read_rate);
    return 0;
}

// The file's window and reading settings. Time stamps start at zero at the start position; with -copyts
// they stay the file's own (or start at its start with -start_at_zero).
void describe_file(SourceFile& f, const FileOptions* o, const AVFormatContext& demuxer, int64_t position) {
    const Engine& e = engine();
    int64_t origin = position;
    if (e.keep_timestamps)
        origin = e.shift_to_zero && demuxer.start_time != AV_NOPTS_VALUE ? demuxer.start_time : 0;
    f.stream_count = static_cast<int>(demuxer.nb_streams);
    f.window = SourceFile::Window{o->input.ts_offset, o->input.ts_offset - origin, o->span.start,
                                  o->span.duration, o->input.accurate_seek};
    f.read_rate = o->input.read_rate ? o->input.read_rate : (o->input.native_rate ? 1.0f : 0.0f);
    f.queue_size = o->input.queue_size;
}

}  // namespace

}  // namespace castora::input

using namespace castora::input;

int open_source_file(FileOptions* o, const char* filename) {
    Engine& e = engine();
    WindowOptions window = window_of(o);
    const int too_short = tell(settle_length(&window), filename);
    window_back(window, o);
    if (too_short < 0)
        return too_short;

    const AVInputFormat* format = nullptr;
    if (!o->format_name.empty() && !(format = av_find_input_format(o->format_name.c_str())))
        return log_fatal(AV_LOG_FATAL, "Unknown input format: '" + o->format_name + "'\n");

    if (std::strcmp(filename, "-") == 0)
        filename = "pipe:";
    if (std::strncmp(filename, "pipe:", 5) == 0 || std::strcmp(filename, "/dev/stdin") == 0)
        e.read_keys = 0;  // the input is on standard input: no keys are read from it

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
    if (o->input.probe_streams && e.probe_streams_default) {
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
    f.reader.reset(new FileReader(f, file_index, o->input.loop_count, scales));
    e.source_files.push_back(std::move(file));

    return warn_unused_codec_options(o->group->dicts.codec, f.first_stream,
                                      static_cast<int>(e.source_streams.size()), false, file_index, filename);
}
