// SPDX-License-Identifier: GPL-3.0-or-later
// What the records of a run (input and output files and streams) release when the run drops them.
#include <cstdio>
#include <utility>

#include "ff/ffmpeg.h"
#include "ff/run.h"

namespace {

// One release call per kind of libav object a record may hold; each leaves the holder null and takes a
// null holder as nothing to do.
void let_go(AVDictionary*& held) {
    av_dict_free(&held);
}
void let_go(AVCodecContext*& held) {
    avcodec_free_context(&held);
}
void let_go(FILE*& held) {
    if (held != nullptr)
        std::fclose(held);
    held = nullptr;
}

template <typename... Held>
void let_go_of(Held&... held) {
    (let_go(held), ...);
}

}  // namespace

InputStream::~InputStream() {
    let_go_of(dec_ctx, decoder_opts);
}

InputFile::~InputFile() {
    // the demuxer and the input's I/O go together
    avformat_close_input(&ctx);
}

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

InputStream* get_input_stream(OutputTrack* ost) {
    if (ost->source_no < 0)
        return nullptr;
    return engine().input_streams[ost->source_no].get();
}
