// Opening an output stream's encoder at its first frame and publishing the encoder's parameters on the
// muxer's stream.
#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_stages.h"

namespace {

// The value avcodec gives "b" when nobody sets it; an audio encoder left at it gets 128 kbit/s.
constexpr int64_t kCodecDefaultBitRate = 200000;

int add_stream_side_data(AVStream* st, const AVPacketSideData& sd) {
    uint8_t* room = av_stream_new_side_data(st, sd.type, sd.size);
    if (!room)
        return AVERROR(ENOMEM);
    memcpy(room, sd.data, sd.size);
    return 0;
}

// Subtitle decoders describe their styles in a header that the encoder needs as well.
int share_subtitle_header(AVCodecContext* enc, const InputStream* ist) {
    if (!ist || !ist->dec || ist->dec->type != AVMEDIA_TYPE_SUBTITLE || !ist->dec_ctx->subtitle_header)
        return 0;
    const int len = ist->dec_ctx->subtitle_header_size;
    enc->subtitle_header = static_cast<uint8_t*>(av_mallocz(len + 1));
    if (!enc->subtitle_header)
        return AVERROR(ENOMEM);
    memcpy(enc->subtitle_header, ist->dec_ctx->subtitle_header, len);
    enc->subtitle_header_size = len;
    return 0;
}

void default_encoder_options(OutputStream* ost) {
    if (!av_dict_get(ost->encoder_opts, "threads", nullptr, 0))
        av_dict_set(&ost->encoder_opts, "threads", "auto", 0);
    const bool rate_given =
        av_dict_get(ost->encoder_opts, "b", nullptr, 0) || av_dict_get(ost->encoder_opts, "ab", nullptr, 0);
    if (ost->enc->type == AVMEDIA_TYPE_AUDIO && ost->enc_ctx->bit_rate == kCodecDefaultBitRate && !rate_given)
        av_dict_set(&ost->encoder_opts, "b", "128000", 0);
}

// What the muxer's stream learns from the opened encoder: parameters, side data, time base, duration.
int publish_encoder(OutputStream* ost, const InputStream* ist) {
    AVStream* st = ost->st;
    AVCodecContext* enc = ost->enc_ctx;
    int ret = avcodec_parameters_from_context(st->codecpar, enc);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
        return fatal(ret);
    }
    for (int k = 0; k < enc->nb_coded_side_data; k++)
        if ((ret = add_stream_side_data(st, enc->coded_side_data[k])) < 0)
            return ret;
    if (ist) {
        // The input's buffer properties and rotation describe the input's coding, not ours.
        for (int k = 0; k < ist->st->nb_side_data; k++) {
            const AVPacketSideData& sd = ist->st->side_data[k];
            if (sd.type == AV_PKT_DATA_CPB_PROPERTIES || sd.type == AV_PKT_DATA_DISPLAYMATRIX)
                continue;
            if ((ret = add_stream_side_data(st, sd)) < 0)
                return ret;
        }
    }
    if (st->time_base.num <= 0 || st->time_base.den <= 0)
        st->time_base = av_add_q(enc->time_base, AVRational{0, 1});
    if (st->duration <= 0 && ist && ist->st->duration > 0)
        st->duration = av_rescale_q(ist->st->duration, ist->st->time_base, st->time_base);
    return 0;
}

}  // namespace

int open_stream_encoder(OutputStream* ost, AVFrame* frame, std::string* error) {
    const AVCodec* codec = ost->enc;
    const InputStream* ist = get_input_stream(ost);
    int ret;
    if (codec->type == AVMEDIA_TYPE_SUBTITLE && (ret = check_subtitle_conversion(ost, error)) < 0)
        return ret;
    if ((ret = configure_encoder(ost, frame)) < 0)
        return ret;
    if ((ret = share_subtitle_header(ost->enc_ctx, ist)) < 0)
        return ret;
    default_encoder_options(ost);

    ret = avcodec_open2(ost->enc_ctx, codec, &ost->encoder_opts);
    if (ret < 0) {
        if (ret == AVERROR_EXPERIMENTAL)
            av_log(
                nullptr, AV_LOG_FATAL,
                "The encoder '%s' is experimental but experimental codecs are not enabled, add '-strict %d' "
                "if you want to use it.\n",
                codec->name, FF_COMPLIANCE_EXPERIMENTAL);
        *error = "Error while opening encoder for output stream #" + std::to_string(ost->file_index) + ":" +
                 std::to_string(ost->index) +
                 " - maybe incorrect parameters such as bit_rate, rate, width or height";
        return ret;
    }
    // An encoder that takes fixed-size audio frames gets them from its graph's sink.
    if (codec->type == AVMEDIA_TYPE_AUDIO && !(codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
        ost->filter && ost->filter->filter)
        av_buffersink_set_frame_size(ost->filter->filter, ost->enc_ctx->frame_size);
    if ((ret = check_avoptions(ost->encoder_opts)) < 0)
        return ret;
    const int64_t rate = ost->enc_ctx->bit_rate;
    if (rate && rate < 1000 && ost->enc_ctx->codec_id != AV_CODEC_ID_CODEC2)
        av_log(nullptr, AV_LOG_WARNING,
               "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");
    return publish_encoder(ost, ist);
}
