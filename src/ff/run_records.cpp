// SPDX-License-Identifier: GPL-3.0-or-later
// What the output records of a run release when the run drops them, and the link from an output stream
// back to its input. (The input records hold their libav objects in owning holders.)
#include <cstdio>
#include <utility>

#include "ff/ffmpeg.h"
#include "ff/run.h"

namespace {

// The library's release call for each kind of libav object a record may hold. Each leaves the holder
// null and takes a null holder as nothing to do.
struct Release {
    void operator()(AVDictionary*& dict) const { av_dict_free(&dict); }
    void operator()(AVCodecContext*& codec) const { avcodec_free_context(&codec); }
    void operator()(AVPacket*& packet) const { av_packet_free(&packet); }
    void operator()(AVBSFContext*& filter) const { av_bsf_free(&filter); }
    void operator()(AVCodecParameters*& params) const { avcodec_parameters_free(&params); }
    void operator()(FILE*& file) const {
        if (file != nullptr)
            std::fclose(std::exchange(file, nullptr));
    }
};

template <typename... Held>
void let_go_of(Held&... held) {
    (Release{}(held), ...);
}

}  // namespace

OutputTrack::~OutputTrack() {
    // a second pass's log was read into the encoder's stats_in by us, so we give it back too
    if (coder.ctx != nullptr)
        av_freep(&coder.ctx->stats_in);
    let_go_of(coder.options, coder.scale_options, coder.resample_options, coder.pass_log);
}

MuxOutput::~MuxOutput() {
    if (muxer != nullptr) {
        close_output_io(muxer);
        avformat_free_context(std::exchange(muxer, nullptr));
    }
    let_go_of(muxer_options);
}

void close_output_io(AVFormatContext* ctx) {
    // muxers flagged AVFMT_NOFILE manage their own I/O; otherwise the file is ours to close
    if (ctx == nullptr || ctx->oformat == nullptr)
        return;
    if ((ctx->oformat->flags & AVFMT_NOFILE) == 0)
        avio_closep(&ctx->pb);
}

// The input stream an output stream was made from; null for streams fed by a complex graph.
SourceStream* source_stream_of(OutputTrack* ost) {
    const int source = ost->source_no;
    return source >= 0 ? engine().source_streams[source].get() : nullptr;
}
