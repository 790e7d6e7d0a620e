// What the records of a run (input and output files and streams) release when the run drops them.
#include "ff/ffmpeg.h"
#include "ff/run.h"

InputStream::~InputStream() {
    av_dict_free(&decoder_opts);
    avcodec_free_context(&dec_ctx);
}

InputFile::~InputFile() {
    avformat_close_input(&ctx);
}

OutputStream::~OutputStream() {
    av_packet_free(&pkt);
    for (AVDictionary** options : {&encoder_opts, &sws_dict, &swr_opts})
        av_dict_free(options);
    av_bsf_free(&bsf_ctx);
    avcodec_parameters_free(&ref_par);
    if (enc_ctx)
        av_freep(&enc_ctx->stats_in);  // a second pass's log is read into the encoder by us
    avcodec_free_context(&enc_ctx);
    if (logfile)
        fclose(logfile);
}

OutputFile::~OutputFile() {
    close_output_io(ctx);
    avformat_free_context(ctx);
    av_dict_free(&opts);
}

void close_output_io(AVFormatContext* ctx) {
    const bool has_file = ctx && ctx->oformat && !(ctx->oformat->flags & AVFMT_NOFILE);
    if (has_file)
        avio_closep(&ctx->pb);
}

InputStream* get_input_stream(OutputStream* ost) {
    const int source = ost->source_index;
    return source < 0 ? nullptr : engine().input_streams[source].get();
}
