// SPDX-License-Identifier: GPL-3.0-or-later
// Creating one output stream from its plan entry: the AVStream, the encoder or stream copy, and the
// settings every kind of stream shares (options, presets, time bases, bit-stream filters, tags, queues).
#include <algorithm>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include "ff/setup/output_setup.h"
#include "ff/setup/stream_kinds.h"

namespace ff::setup {

// Passes the arguments straight to av_vlog with a null context, so the line carries no component
// prefix.
void say(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    av_vlog(nullptr, level, fmt, args);
    va_end(args);
}

// Logs like say, then throws Abandon holding the code fatal() returns, so control never comes back
// to the caller.
void give_up(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    av_vlog(nullptr, level, fmt, args);
    va_end(args);
    throw Abandon{fatal()};
}

namespace {

// Deleter for the files opened here, so a preset or attachment file is closed on every way out,
// including the throws from give_up.
struct IoCloser {
    void operator()(AVIOContext* pb) const { avio_closep(&pb); }
};
using IoHandle = std::unique_ptr<AVIOContext, IoCloser>;

// Only these three kinds consult -c; every other kind is marked as a stream copy without looking
// at the option.
bool has_encoder_choice(AVMediaType kind) {
    return kind == AVMEDIA_TYPE_VIDEO || kind == AVMEDIA_TYPE_AUDIO || kind == AVMEDIA_TYPE_SUBTITLE;
}

// -c / -codec for the stream: an encoder, "copy", or the format's default encoder for the kind.
int pick_encoder(FileOptions& o, AVFormatContext* oc, OutputTrack& ost, const StreamOptionView& view) {
    AVMediaType kind = ost.stream->codecpar->codec_type;
    if (!has_encoder_choice(kind)) {
        ost.copies = 1;
        return 0;
    }
    // The last -c value whose specifier matches this stream; "copy" selects a stream copy, any
    // other non-empty name must resolve to an encoder of the stream's kind.
    std::optional<std::string> name = view.text(o.by_stream.codec, "c");
    if (name && *name == "copy") {
        ost.copies = 1;
    } else if (name && !name->empty()) {
        int err = 0;
        ost.coder.codec = codec_by_name(name->c_str(), kind, 1, &err);
        // The lookup's error code is returned unchanged; new_stream logs it and abandons the run.
        if (!ost.coder.codec)
            return err;
        ost.stream->codecpar->codec_id = ost.coder.codec->id;
    } else {
        // With no -c (or an empty one) the muxer's default codec for the kind, guessed from the
        // format and the output URL, is written into codecpar even when no encoder for it is built
        // in.
        AVCodecID id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, kind);
        ost.stream->codecpar->codec_id = id;
        ost.coder.codec = avcodec_find_encoder(id);
        if (!ost.coder.codec) {
            say(AV_LOG_FATAL,
                "Automatic encoder selection failed for output stream #%d:%d. Default encoder for format "
                "%s (codec %s) is probably disabled. Please choose an encoder manually.\n",
                ost.file_no, ost.track_no, oc->oformat->name, avcodec_get_name(id));
            return AVERROR_ENCODER_NOT_FOUND;
        }
    }
    // encodes and copies stay opposites once an encoder choice has been made.
    ost.encodes = !ost.copies;
    return 0;
}

// -pre NAME: key=value lines of an .avpreset file become encoder options the command line did not set.
void load_preset(FileOptions& o, OutputTrack& ost, const StreamOptionView& view) {
    std::optional<std::string> name = view.text(o.by_stream.preset, "pre");
    if (!name || name->empty())
        return;
    AVIOContext* raw = nullptr;
    std::string path;
    // While copying, no encoder has been chosen, so the preset lookup gets a null codec name.
    if (!open_avpreset_file(name->c_str(), ost.coder.codec ? ost.coder.codec->name : nullptr, &raw, &path))
        give_up(AV_LOG_FATAL, "Preset %s specified for stream %d:%d, but could not be opened.\n",
                name->c_str(), ost.file_no, ost.track_no);
    // Wrapped before the lines are read, so a malformed line's throw still closes the file.
    IoHandle file(raw);
    for (const std::string& line : read_text_lines(file.get())) {
        if (line.empty() || line.front() == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            give_up(AV_LOG_FATAL, "Invalid line found in the preset file.\n");
        // The value is everything after the first '=', so "b=1M=x" sets key "b" to "1M=x";
        // AV_DICT_DONT_OVERWRITE lets options already gathered from the command line win over the
        // preset.
        av_dict_set(&ost.coder.options, line.substr(0, eq).c_str(), line.c_str() + eq + 1,
                    AV_DICT_DONT_OVERWRITE);
    }
}

// "num/den", "num:den" or a number; a time base needs both parts positive (an encoder's, a positive
// denominator: its numerator may ask for the source's).
AVRational parse_time_base(const std::string& text, bool encoder) {
    // Ratios are capped at INT_MAX; "1:25" gives 1/25, and "0/1" passes only for an encoder time
    // base, where the denominator alone must be positive.
    AVRational q{0, 0};
    bool ok =
        av_parse_ratio(&q, text.c_str(), INT_MAX, 0, nullptr) >= 0 && q.den > 0 && (encoder || q.num > 0);
    if (!ok)
        give_up(AV_LOG_FATAL, "Invalid time base: %s\n", text.c_str());
    return q;
}

// -tag: a number, or up to four characters padded with spaces.
uint32_t parse_tag(const std::string& text) {
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex and leading-0 octal; the number is used only if the whole
    // text was consumed.
    unsigned long number = strtoul(text.c_str(), &end, 0);
    if (!*end)
        return (uint32_t)number;
    char fourcc[4] = {' ', ' ', ' ', ' '};
    memcpy(fourcc, text.data(), std::min<size_t>(text.size(), 4));
    // Little-endian read puts the first character in the lowest byte; "avc" becomes 'a','v','c','
    // '.
    return AV_RL32(fourcc);
}

void apply_shared_settings(FileOptions& o, AVFormatContext* oc, OutputTrack& ost,
                           const StreamOptionView& view) {
    AVStream* st = ost.stream;
    AVCodecContext* enc = ost.coder.ctx.get();
    // Command-line codec options are gathered before load_preset runs, which is what lets them
    // take precedence over preset lines.
    must(select_codec_options(o.group->dicts.codec, ost.coder.codec ? ost.coder.codec->id : AV_CODEC_ID_NONE, oc, st, ost.coder.codec,
                              &ost.coder.options));
    load_preset(o, ost, view);
    // enc was allocated by new_stream before this call, so it is never null here.
    if (o.bitexact)
        enc->flags |= AV_CODEC_FLAG_BITEXACT;
    if (auto tb = view.text(o.by_stream.time_base, "time_base"); tb && !tb->empty())
        st->time_base = parse_time_base(*tb, false);
    if (auto tb = view.text(o.by_stream.encoder_time_base, "enc_time_base"); tb && !tb->empty())
        ost.coder.asked_time_base = parse_time_base(*tb, true);

    // INT64_MAX is the "no limit" value when no -frames applies to this stream.
    ost.opt.max_frames = view.int64(o.by_stream.frame_limit, "frames").value_or(INT64_MAX);
    // Any plain -frames with an empty specifier triggers the warning for non-video streams, even
    // when a more specific value was the one applied.
    bool unspecific_frames = std::any_of(o.by_stream.frame_limit.begin(), o.by_stream.frame_limit.end(),
                                         [](const ScopedValue& so) { return so.scope.empty(); });
    if (unspecific_frames && st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        say(AV_LOG_WARNING, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
    // -1 marks that no -copypriorss was given.
    ost.opt.copy_prior_start = view.integer(o.by_stream.copy_before_start, "copypriorss").value_or(-1);

    if (auto chain = view.text(o.by_stream.bsf, "bsf"); chain && !chain->empty()) {
        AVBSFContext* parsed = nullptr;
        int ret = av_bsf_list_parse_str(chain->c_str(), &parsed);
        // Ownership is taken before the result is checked, so whatever the parser left behind is
        // released with the track.
        ost.bitstream_filters.reset(parsed);
        if (ret < 0) {
            say(AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", chain->c_str(),
                av_err(ret));
            throw Abandon{fatal(ret)};
        }
    }
    if (auto tag = view.text(o.by_stream.codec_tag, "tag"); tag && !tag->empty())
        st->codecpar->codec_tag = enc->codec_tag = parse_tag(*tag);
    // The default -1 means unset; -q 2 gives global_quality = 2 * FF_QP2LAMBDA.
    if (double q = view.real(o.by_stream.quality, "q").value_or(-1); q >= 0) {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = (int)(FF_QP2LAMBDA * q);
    }
    ost.opt.disposition = view.text(o.by_stream.disposition, "disposition").value_or(std::string());
    // Muxers that store codec headers globally need the encoder to emit extradata instead of
    // in-band headers.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    av_dict_copy(&ost.coder.scale_options, o.group->dicts.scaler, 0);
    av_dict_copy(&ost.coder.resample_options, o.group->dicts.resampler, 0);
    // Encoders with exactly 24 bits per sample get the resampler's output_sample_bits set to 24.
    if (ost.coder.codec && av_get_exact_bits_per_sample(ost.coder.codec->id) == 24)
        av_dict_set(&ost.coder.resample_options, "output_sample_bits", "24", 0);

    // Defaults are 128 queued packets and 50 << 20 = 52428800 bytes.
    ost.opt.max_held_packets =
        view.integer(o.by_stream.header_queue_packets, "max_muxing_queue_size").value_or(128);
    ost.opt.held_bytes_threshold =
        (size_t)view.integer(o.by_stream.header_queue_bytes, "muxing_queue_data_threshold")
            .value_or(50 << 20);
}

// The AVStream and the run's record for it, with its encoder chosen and its shared settings applied.
OutputTrack& new_stream(FileOptions& o, AVFormatContext* oc, AVMediaType kind, int source) {
    Engine& e = engine();
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) {
        say(AV_LOG_FATAL, "Could not alloc stream.\n");
        throw Abandon{fatal(AVERROR(ENOMEM))};
    }
    st->codecpar->codec_type = kind;
    // The new stream's position in the file; -streamid values are indexed by that position.
    int index = (int)oc->nb_streams - 1;
    if (index < (int)o.output.stream_ids.size())
        st->id = o.output.stream_ids[index];

    // The vector owns each track through unique_ptr, so the reference returned stays valid as more
    // tracks are added.
    e.output_tracks.push_back(std::make_unique<OutputTrack>());
    OutputTrack& ost = *e.output_tracks.back();
    // Assumes the output file's MuxOutput was appended before its streams are created.
    ost.file_no = (int)e.mux_outputs.size() - 1;
    ost.track_no = index;
    ost.stream = st;
    StreamOptionView view(oc, st);
    if (int ret = pick_encoder(o, oc, ost, view); ret < 0) {
        say(AV_LOG_FATAL, "Error selecting an encoder for stream %d:%d\n", ost.file_no, ost.track_no);
        throw Abandon{fatal(ret)};
    }
    // The codec context is allocated even for a stream copy, where the codec may be null.
    ost.coder.ctx.reset(avcodec_alloc_context3(ost.coder.codec));
    ost.copy_params.reset(avcodec_parameters_alloc());
    ost.coder.packet.reset(av_packet_alloc());
    if (!ost.coder.ctx || !ost.copy_params || !ost.coder.packet) {
        say(AV_LOG_ERROR, "Error allocating the encoding context.\n");
        throw Abandon{fatal(AVERROR(ENOMEM))};
    }
    // The kind is set before the shared settings read or change the context.
    ost.coder.ctx->codec_type = kind;
    apply_shared_settings(o, oc, ost, view);

    ost.source_no = source;
    // Graph outputs and attachments pass -1 and have no source; a mapped or selected input is
    // marked used and gets its -discard value, and becomes the default sync source.
    if (source >= 0) {
        SourceStream& ist = *e.source_streams[source];
        ost.sync_source = &ist;
        ist.unused = 0;
        ist.stream->discard = (AVDiscard)ist.discard_option;
    }
    return ost;
}

OutputTrack& stream_of_kind(FileOptions& o, AVFormatContext* oc, AVMediaType kind, int source) {
    // Shared settings come first, then the kind-specific configuration for video, audio and
    // subtitles.
    OutputTrack& ost = new_stream(o, oc, kind, source);
    StreamOptionView view(oc, ost.stream);
    switch (kind) {
        case AVMEDIA_TYPE_VIDEO:
            configure_video(o, oc, ost, view);
            break;
        case AVMEDIA_TYPE_AUDIO:
            configure_audio(o, ost, view);
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            configure_subtitle(o, ost, view);
            break;
        case AVMEDIA_TYPE_ATTACHMENT:
            ost.copies = 1;
            break;
        case AVMEDIA_TYPE_DATA:
            if (!ost.copies)
                give_up(AV_LOG_FATAL, "Data stream encoding not supported yet (only streamcopy)\n");
            break;
        default:
            if (!ost.copies)
                give_up(AV_LOG_FATAL, "Unknown stream encoding not supported yet (only streamcopy)\n");
            break;
    }
    return ost;
}

OutputTrack* from_graph_output(FileOptions& o, AVFormatContext* oc, GraphOutput* out) {
    // Only video and audio graph outputs become streams; anything else ends the run.
    if (out->media != AVMEDIA_TYPE_VIDEO && out->media != AVMEDIA_TYPE_AUDIO)
        give_up(AV_LOG_FATAL, "Only video and audio filters are supported currently.\n");
    OutputTrack& ost = stream_of_kind(o, oc, out->media, -1);
    ost.graph_output = out;
    // The track and the graph output point at each other.
    out->track = &ost;
    out->params.format = -1;
    if (ost.copies)
        give_up(AV_LOG_ERROR,
                "Streamcopy requested for output stream %d:%d, which is fed from a complex filtergraph. "
                "Filtering and streamcopy cannot be used together.\n",
                ost.file_no, ost.track_no);
    if (ost.opt.filters != "null" && ost.opt.filters != "anull")
        give_up(
            AV_LOG_ERROR,
            "%s '%s' was specified through the %s option for output stream %d:%d, which is fed from a "
            "complex filtergraph.\n-%s and -filter_complex cannot be used together for the same stream.\n",
            "Filtergraph", ost.opt.filters.c_str(), "-vf/-af/-filter", ost.file_no, ost.track_no,
            "vf/af/filter");
    // Freeing the unbound link makes it null, which labelled_graph_output and plan_output_streams
    // test, so a graph output is taken at most once.
    avfilter_inout_free(&out->unbound);
    return &ost;
}

// -attach FILE: the file's bytes travel as the stream's extradata, written with the header.
OutputTrack* from_attachment(FileOptions& o, AVFormatContext* oc, const std::string& path) {
    AVIOContext* raw = nullptr;
    // Opened with the output's interrupt callback, so the open and read can be interrupted like
    // the output itself.
    int ret = avio_open2(&raw, path.c_str(), AVIO_FLAG_READ, &oc->interrupt_callback, nullptr);
    if (ret < 0) {
        say(AV_LOG_FATAL, "Could not open attachment file %s.\n", path.c_str());
        throw Abandon{fatal(ret)};
    }
    IoHandle file(raw);
    int64_t size = avio_size(file.get());
    // The size must be positive and leave room for the padding within an int, the type of
    // extradata_size.
    if (size <= 0 || size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
        give_up(AV_LOG_FATAL, "Could not get size of the attachment %s.\n", path.c_str());
    OutputTrack& ost = stream_of_kind(o, oc, AVMEDIA_TYPE_ATTACHMENT, -1);
    auto* bytes = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!bytes)
        throw Abandon{fatal(AVERROR(ENOMEM))};
    // Handing the buffer to codecpar right away means a failed read still leaves it freed along
    // with the stream.
    ost.stream->codecpar->extradata = bytes;  // the stream's parameters own it from here
    ost.stream->codecpar->extradata_size = (int)size;
    if (avio_read(file.get(), bytes, (int)size) != size)
        give_up(AV_LOG_FATAL, "Could not get size of the attachment %s.\n", path.c_str());
    ost.attachment = path;
    // Marked finished at once, as no packets will flow for this stream.
    ost.ended = kTrackEncoderDone | kTrackMuxerDone;
    size_t slash = path.rfind('/');
    // The text after the last '/', or the whole path when there is no slash or it ends in one;
    // "/tmp/font.ttf" gives "font.ttf".
    std::string base = slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
    // AV_DICT_DONT_OVERWRITE keeps a filename tag the stream already has.
    av_dict_set(&ost.stream->metadata, "filename", base.c_str(), AV_DICT_DONT_OVERWRITE);
    return &ost;
}

// An input stream of a kind the engine does not handle: skipped, copied or refused (-ignore_unknown,
// -copy_unknown).
bool keep_unknown(int input) {
    Engine& e = engine();
    // -copy_unknown keeps the stream; otherwise it is skipped with a warning under
    // -ignore_unknown, or the run ends.
    if (e.pass_unknown)
        return true;
    const SourceStream& ist = *e.source_streams[input];
    int level = e.skip_unknown ? AV_LOG_WARNING : AV_LOG_FATAL;
    say(level, "Cannot map stream #%d:%d - unsupported type.\n", ist.file, ist.stream->index);
    if (!e.skip_unknown)
        give_up(AV_LOG_FATAL,
                "If you want unsupported types ignored instead of failing, please use the "
                "-ignore_unknown option\nIf you want them copied, please use -copy_unknown\n");
    return false;
}

}  // namespace

OutputTrack* create_output_stream(FileOptions& o, AVFormatContext* oc, const PlannedStream& plan) {
    Engine& e = engine();
    switch (plan.from) {
        case PlannedStream::From::GraphOutput:
            return from_graph_output(o, oc, plan.graph_output);
        case PlannedStream::From::Attachment:
            return from_attachment(o, oc, plan.name);
        case PlannedStream::From::MissingLabel:
            // give_up throws, so this case never falls through to the input path.
            give_up(AV_LOG_FATAL,
                    "Output with label '%s' does not exist in any defined filter graph, or was already used "
                    "elsewhere.\n",
                    plan.name.c_str());
        case PlannedStream::From::Input:
            break;
    }
    AVMediaType kind = e.source_streams[plan.input]->stream->codecpar->codec_type;
    bool disabled = (kind == AVMEDIA_TYPE_VIDEO && o.without.video) ||
                    (kind == AVMEDIA_TYPE_AUDIO && o.without.audio) ||
                    (kind == AVMEDIA_TYPE_SUBTITLE && o.without.subtitle) ||
                    (kind == AVMEDIA_TYPE_DATA && o.without.data);
    // Automatic selection already respects the switches and takes known kinds only; an entry from -map
    // (the ones with a sync stream) can name anything.
    bool from_map = plan.sync_input >= 0;
    // A skipped entry yields nullptr and no stream is created.
    if (disabled || (kind == AVMEDIA_TYPE_UNKNOWN && e.skip_unknown && from_map))
        return nullptr;
    bool known = kind == AVMEDIA_TYPE_VIDEO || kind == AVMEDIA_TYPE_AUDIO || kind == AVMEDIA_TYPE_SUBTITLE ||
                 kind == AVMEDIA_TYPE_DATA || kind == AVMEDIA_TYPE_ATTACHMENT;
    // Other unhandled kinds from -map go through the -copy_unknown / -ignore_unknown rules.
    if (!known && from_map && !keep_unknown(plan.input))
        return nullptr;
    OutputTrack& ost = stream_of_kind(o, oc, kind, plan.input);
    // A -map sync stream replaces the default sync source set by new_stream.
    if (from_map)
        ost.sync_source = e.source_streams[plan.sync_input].get();
    return &ost;
}

}  // namespace ff::setup
