// Filter graphs between decoders and encoders: simple graphs per encoded stream, complex graphs from
// -filter_complex, their input and output chains, configuration and reconfiguration.
#include <cmath>
#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

FilterGraph::~FilterGraph() {
    avfilter_graph_free(&graph);
    for (InputFilter* f : inputs) {
        while (!f->frame_queue.empty()) {
            av_frame_free(&f->frame_queue.front());
            f->frame_queue.pop_front();
        }
        av_buffer_unref(&f->hw_frames_ctx);
        av_channel_layout_uninit(&f->ch_layout);
        delete f;
    }
    for (OutputFilter* f : outputs) {
        avfilter_inout_free(&f->out_tmp);
        av_channel_layout_uninit(&f->ch_layout);
        delete f;
    }
}

int filtergraph_is_simple(FilterGraph* fg) {
    return fg->simple;
}

int init_simple_filtergraph(InputStream* ist, OutputStream* ost) {
    Engine& e = engine();
    auto fg = std::make_unique<FilterGraph>();
    fg->index = (int)e.filtergraphs.size();
    fg->simple = true;

    auto* ofilter = new OutputFilter;
    ofilter->ost = ost;
    ofilter->graph = fg.get();
    ofilter->format = -1;
    ofilter->type = ost->st->codecpar->codec_type;
    ofilter->name = "output stream " + std::to_string(ost->file_index) + ":" + std::to_string(ost->index);
    ost->filter = ofilter;
    fg->outputs.push_back(ofilter);

    auto* ifilter = new InputFilter;
    ifilter->ist = ist;
    ifilter->graph = fg.get();
    ifilter->format = -1;
    ifilter->type = ist->st->codecpar->codec_type;
    ifilter->name = "input stream " + std::to_string(ist->file_index) + ":" + std::to_string(ist->st->index);
    fg->inputs.push_back(ifilter);
    ist->filters.push_back(ifilter);

    e.filtergraphs.push_back(std::move(fg));
    return 0;
}

static std::string describe_filter_link(AVFilterInOut* inout, int in) {
    AVFilterContext* ctx = inout->filter_ctx;
    AVFilterPad* pads = in ? ctx->input_pads : ctx->output_pads;
    unsigned nb_pads = in ? ctx->nb_inputs : ctx->nb_outputs;
    std::string res = ctx->filter->name;
    if (nb_pads <= 1) {
        res += ":";
        res += avfilter_pad_get_name(pads, inout->pad_idx);
    }
    return res;
}

static int init_input_filter(FilterGraph* fg, AVFilterInOut* in) {
    Engine& e = engine();
    AVMediaType type = avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx);
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
        return fatal();
    }
    InputStream* ist = nullptr;
    if (in->name) {
        char* p = nullptr;
        int file_idx = (int)strtol(in->name, &p, 0);
        if (file_idx < 0 || file_idx >= (int)e.input_files.size()) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n", file_idx,
                   fg->graph_desc.c_str());
            return fatal();
        }
        AVFormatContext* s = e.input_files[file_idx]->ctx;
        AVStream* st = nullptr;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            AVMediaType stream_type = s->streams[i]->codecpar->codec_type;
            if (stream_type != type && !(stream_type == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO))
                continue;
            int m = match_stream_specifier(s, s->streams[i], *p == ':' ? p + 1 : p);
            if (m < 0)
                return fatal(m);
            if (m == 1) {
                st = s->streams[i];
                break;
            }
        }
        if (!st) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Stream specifier '%s' in filtergraph description %s matches no streams.\n", p,
                   fg->graph_desc.c_str());
            return fatal();
        }
        ist = e.input_streams[e.input_files[file_idx]->ist_index + st->index].get();
        if (ist->user_set_discard == AVDISCARD_ALL) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Stream specifier '%s' in filtergraph description %s refers to a disabled stream.\n", p,
                   fg->graph_desc.c_str());
            return fatal();
        }
    } else {
        // the first unused stream of the pad's type
        for (auto& candidate : e.input_streams) {
            if (candidate->user_set_discard == AVDISCARD_ALL)
                continue;
            if (candidate->dec_ctx->codec_type == type && candidate->discard) {
                ist = candidate.get();
                break;
            }
        }
        if (!ist) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Cannot find a matching stream for unlabeled input pad %d on filter %s\n", in->pad_idx,
                   in->filter_ctx->name);
            return fatal();
        }
    }
    ist->discard = 0;
    ist->decoding_needed |= DECODING_FOR_FILTER;
    ist->st->discard = AVDISCARD_NONE;

    auto* ifilter = new InputFilter;
    ifilter->ist = ist;
    ifilter->graph = fg;
    ifilter->format = -1;
    ifilter->type = ist->st->codecpar->codec_type;
    ifilter->name = describe_filter_link(in, 1);
    ist->filters.push_back(ifilter);
    fg->inputs.push_back(ifilter);
    return 0;
}

int init_complex_filtergraph(FilterGraph* fg) {
    AVFilterGraph* graph = avfilter_graph_alloc();
    if (!graph)
        return AVERROR(ENOMEM);
    graph->nb_threads = 1;
    AVFilterInOut *inputs = nullptr, *outputs = nullptr;
    int ret = avfilter_graph_parse2(graph, fg->graph_desc.c_str(), &inputs, &outputs);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error parsing filtergraph '%s': %s\n", fg->graph_desc.c_str(),
               av_err(ret));
        avfilter_graph_free(&graph);
        return ret;
    }
    for (AVFilterInOut* cur = inputs; cur; cur = cur->next) {
        ret = init_input_filter(fg, cur);
        if (ret < 0)
            break;
    }
    if (ret >= 0) {
        for (AVFilterInOut* cur = outputs; cur;) {
            auto* ofilter = new OutputFilter;
            ofilter->graph = fg;
            ofilter->out_tmp = cur;
            ofilter->type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
            ofilter->name = describe_filter_link(cur, 0);
            ofilter->format = -1;
            fg->outputs.push_back(ofilter);
            cur = cur->next;
            ofilter->out_tmp->next = nullptr;
        }
        outputs = nullptr;
    }
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    avfilter_graph_free(&graph);
    return ret;
}

static int insert_trim(FilterGraph* fg, int64_t start_time, int64_t duration, AVFilterContext** last_filter,
                       int* pad_idx, const char* filter_name) {
    if (duration == INT64_MAX && start_time == AV_NOPTS_VALUE)
        return 0;
    AVMediaType type = avfilter_pad_get_type((*last_filter)->output_pads, *pad_idx);
    const char* name = type == AVMEDIA_TYPE_VIDEO ? "trim" : "atrim";
    const AVFilter* trim = avfilter_get_by_name(name);
    if (!trim) {
        av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
        return AVERROR_FILTER_NOT_FOUND;
    }
    AVFilterContext* ctx = avfilter_graph_alloc_filter(fg->graph, trim, filter_name);
    if (!ctx)
        return AVERROR(ENOMEM);
    int ret = 0;
    if (duration != INT64_MAX)
        ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
    if (ret >= 0 && start_time != AV_NOPTS_VALUE)
        ret = av_opt_set_int(ctx, "starti", start_time, AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter", name);
        return ret;
    }
    ret = avfilter_init_str(ctx, nullptr);
    if (ret < 0)
        return ret;
    ret = avfilter_link(*last_filter, *pad_idx, ctx, 0);
    if (ret < 0)
        return ret;
    *last_filter = ctx;
    *pad_idx = 0;
    return 0;
}

static int insert_filter(FilterGraph* fg, AVFilterContext** last_filter, int* pad_idx,
                         const char* filter_name, const char* args) {
    AVFilterContext* ctx = nullptr;
    int ret = avfilter_graph_create_filter(&ctx, avfilter_get_by_name(filter_name), filter_name, args,
                                           nullptr, fg->graph);
    if (ret < 0)
        return ret;
    ret = avfilter_link(*last_filter, *pad_idx, ctx, 0);
    if (ret < 0)
        return ret;
    *last_filter = ctx;
    *pad_idx = 0;
    return 0;
}

static std::string channel_layout_text(const AVChannelLayout& l) {
    char buf[128];
    if (l.order == AV_CHANNEL_ORDER_NATIVE && l.u.mask) {
        snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)l.u.mask);
        return buf;
    }
    av_channel_layout_describe(&l, buf, sizeof(buf));
    return buf;
}

// Picks the encoder's supported format closest to the requested one.
static AVPixelFormat choose_pixel_fmt(const AVCodec* codec, AVCodecContext* enc_ctx, AVPixelFormat target) {
    if (!codec || !codec->pix_fmts)
        return target;
    const AVPixelFormat* p = codec->pix_fmts;
    static const AVPixelFormat mjpeg_formats[] = {
        AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV420P,
        AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,  AV_PIX_FMT_NONE};
    if (enc_ctx->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL && codec->id == AV_CODEC_ID_MJPEG)
        p = mjpeg_formats;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(target);
    int has_alpha = desc ? desc->nb_components % 2 == 0 : 0;
    AVPixelFormat best = AV_PIX_FMT_NONE;
    for (; *p != AV_PIX_FMT_NONE; p++) {
        best = av_find_best_pix_fmt_of_2(best, *p, target, has_alpha, nullptr);
        if (*p == target)
            break;
    }
    if (*p == AV_PIX_FMT_NONE) {
        if (target != AV_PIX_FMT_NONE)
            av_log(nullptr, AV_LOG_WARNING,
                   "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
                   av_get_pix_fmt_name(target), codec->name, av_get_pix_fmt_name(best));
        return best;
    }
    return target;
}

static std::string choose_pix_fmts(OutputFilter* ofilter) {
    OutputStream* ost = ofilter->ost;
    const AVDictionaryEntry* strict = av_dict_get(ost->encoder_opts, "strict", nullptr, 0);
    if (strict)
        av_opt_set(ost->enc_ctx, "strict", strict->value, 0);
    if (ost->keep_pix_fmt) {
        avfilter_graph_set_auto_convert(ofilter->graph->graph, AVFILTER_AUTO_CONVERT_NONE);
        if (ost->enc_ctx->pix_fmt == AV_PIX_FMT_NONE)
            return "";
        return av_get_pix_fmt_name(ost->enc_ctx->pix_fmt);
    }
    if (ofilter->format >= 0)  // kept from the first configuration
        return av_get_pix_fmt_name((AVPixelFormat)ofilter->format);
    if (ost->enc_ctx->pix_fmt != AV_PIX_FMT_NONE)
        return av_get_pix_fmt_name(choose_pixel_fmt(ost->enc, ost->enc_ctx, ost->enc_ctx->pix_fmt));
    if (ost->enc && ost->enc->pix_fmts) {
        std::string out;
        const AVPixelFormat* p = ost->enc->pix_fmts;
        static const AVPixelFormat mjpeg_formats[] = {
            AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV420P,
            AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,  AV_PIX_FMT_NONE};
        if (ost->enc_ctx->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL &&
            ost->enc->id == AV_CODEC_ID_MJPEG)
            p = mjpeg_formats;
        for (; *p != AV_PIX_FMT_NONE; p++) {
            if (!out.empty())
                out += "|";
            out += av_get_pix_fmt_name(*p);
        }
        return out;
    }
    return "";
}

static int configure_output_video_filter(FilterGraph* fg, OutputFilter* ofilter, AVFilterInOut* out) {
    Engine& e = engine();
    OutputStream* ost = ofilter->ost;
    OutputFile* of = e.output_files[ost->file_index].get();
    AVFilterContext* last_filter = out->filter_ctx;
    int pad_idx = out->pad_idx;
    char name[255];

    snprintf(name, sizeof(name), "out_%d_%d", ost->file_index, ost->index);
    int ret = avfilter_graph_create_filter(&ofilter->filter, avfilter_get_by_name("buffersink"), name,
                                           nullptr, nullptr, fg->graph);
    if (ret < 0)
        return ret;

    if ((ofilter->width || ofilter->height) && ost->autoscale) {
        std::string args = std::to_string(ofilter->width) + ":" + std::to_string(ofilter->height);
        const AVDictionaryEntry* t = nullptr;
        while ((t = av_dict_get(ost->sws_dict, "", t, AV_DICT_IGNORE_SUFFIX)))
            args += std::string(":") + t->key + "=" + t->value;
        snprintf(name, sizeof(name), "scaler_out_%d_%d", ost->file_index, ost->index);
        AVFilterContext* filter = nullptr;
        if ((ret = avfilter_graph_create_filter(&filter, avfilter_get_by_name("scale"), name, args.c_str(),
                                                nullptr, fg->graph)) < 0)
            return ret;
        if ((ret = avfilter_link(last_filter, pad_idx, filter, 0)) < 0)
            return ret;
        last_filter = filter;
        pad_idx = 0;
    }

    std::string pix_fmts = choose_pix_fmts(ofilter);
    if (!pix_fmts.empty()) {
        AVFilterContext* filter = nullptr;
        snprintf(name, sizeof(name), "format_out_%d_%d", ost->file_index, ost->index);
        if ((ret = avfilter_graph_create_filter(&filter, avfilter_get_by_name("format"), "format",
                                                pix_fmts.c_str(), nullptr, fg->graph)) < 0)
            return ret;
        if ((ret = avfilter_link(last_filter, pad_idx, filter, 0)) < 0)
            return ret;
        last_filter = filter;
        pad_idx = 0;
    }

    snprintf(name, sizeof(name), "trim_out_%d_%d", ost->file_index, ost->index);
    ret = insert_trim(fg, of->start_time, of->recording_time, &last_filter, &pad_idx, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

static int configure_output_audio_filter(FilterGraph* fg, OutputFilter* ofilter, AVFilterInOut* out) {
    Engine& e = engine();
    OutputStream* ost = ofilter->ost;
    OutputFile* of = e.output_files[ost->file_index].get();
    AVFilterContext* last_filter = out->filter_ctx;
    int pad_idx = out->pad_idx;
    char name[255];

    snprintf(name, sizeof(name), "out_%d_%d", ost->file_index, ost->index);
    int ret = avfilter_graph_create_filter(&ofilter->filter, avfilter_get_by_name("abuffersink"), name,
                                           nullptr, nullptr, fg->graph);
    if (ret < 0)
        return ret;
    if ((ret = av_opt_set_int(ofilter->filter, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN)) < 0)
        return ret;

    if (!ost->channel_map_pan.empty()) {
        snprintf(name, sizeof(name), "pan_out_%d_%d", ost->file_index, ost->index);
        AVFilterContext* pan = nullptr;
        if ((ret = avfilter_graph_create_filter(&pan, avfilter_get_by_name("pan"), name,
                                                ost->channel_map_pan.c_str(), nullptr, fg->graph)) < 0)
            return ret;
        if ((ret = avfilter_link(last_filter, pad_idx, pan, 0)) < 0)
            return ret;
        last_filter = pan;
        pad_idx = 0;
    }

    std::string sample_fmts, sample_rates, channel_layouts;
    if (ofilter->format >= 0) {
        sample_fmts = av_get_sample_fmt_name((AVSampleFormat)ofilter->format);
    } else {
        for (int f : ofilter->formats) {
            if (!sample_fmts.empty())
                sample_fmts += "|";
            sample_fmts += av_get_sample_fmt_name((AVSampleFormat)f);
        }
    }
    if (ofilter->sample_rate) {
        sample_rates = std::to_string(ofilter->sample_rate);
    } else {
        for (int r : ofilter->sample_rates) {
            if (!sample_rates.empty())
                sample_rates += "|";
            sample_rates += std::to_string(r);
        }
    }
    if (ofilter->ch_layout.nb_channels) {
        channel_layouts = channel_layout_text(ofilter->ch_layout);
    } else {
        for (const AVChannelLayout& l : ofilter->ch_layouts) {
            if (!channel_layouts.empty())
                channel_layouts += "|";
            channel_layouts += channel_layout_text(l);
        }
    }
    if (!sample_fmts.empty() || !sample_rates.empty() || !channel_layouts.empty()) {
        std::string args;
        if (!sample_fmts.empty())
            args += "sample_fmts=" + sample_fmts + ":";
        if (!sample_rates.empty())
            args += "sample_rates=" + sample_rates + ":";
        if (!channel_layouts.empty())
            args += "channel_layouts=" + channel_layouts + ":";
        snprintf(name, sizeof(name), "format_out_%d_%d", ost->file_index, ost->index);
        AVFilterContext* format = nullptr;
        if ((ret = avfilter_graph_create_filter(&format, avfilter_get_by_name("aformat"), name, args.c_str(),
                                                nullptr, fg->graph)) < 0)
            return ret;
        if ((ret = avfilter_link(last_filter, pad_idx, format, 0)) < 0)
            return ret;
        last_filter = format;
        pad_idx = 0;
    }

    if (!ost->apad.empty()) {
        bool has_video = false;
        for (unsigned i = 0; i < of->ctx->nb_streams; i++) {
            if (of->ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                has_video = true;
        }
        // padding only makes sense when -shortest ends the file with its video
        if (has_video && of->shortest) {
            av_log(nullptr, AV_LOG_INFO, "-apad is forwarded to lavfi similarly to -af apad=%s.\n",
                   ost->apad.c_str());
            snprintf(name, sizeof(name), "graph_%d_apad_out_%d_%d", fg->index, ost->file_index, ost->index);
            AVFilterContext* filter = nullptr;
            if ((ret = avfilter_graph_create_filter(&filter, avfilter_get_by_name("apad"), name,
                                                    ost->apad.c_str(), nullptr, fg->graph)) < 0)
                return ret;
            if ((ret = avfilter_link(last_filter, pad_idx, filter, 0)) < 0)
                return ret;
            last_filter = filter;
            pad_idx = 0;
        }
    }

    snprintf(name, sizeof(name), "trim for output stream %d:%d", ost->file_index, ost->index);
    ret = insert_trim(fg, of->start_time, of->recording_time, &last_filter, &pad_idx, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

int configure_output_filter(FilterGraph* fg, OutputFilter* ofilter, AVFilterInOut* out) {
    if (!ofilter->ost) {
        av_log(nullptr, AV_LOG_FATAL, "Filter %s has an unconnected output\n", ofilter->name.c_str());
        return fatal();
    }
    switch (avfilter_pad_get_type(out->filter_ctx->output_pads, out->pad_idx)) {
        case AVMEDIA_TYPE_VIDEO:
            return configure_output_video_filter(fg, ofilter, out);
        case AVMEDIA_TYPE_AUDIO:
            return configure_output_audio_filter(fg, ofilter, out);
        default:
            return AVERROR(EINVAL);
    }
}

int check_filter_outputs() {
    for (auto& fg : engine().filtergraphs) {
        for (OutputFilter* output : fg->outputs) {
            if (!output->ost) {
                av_log(nullptr, AV_LOG_FATAL, "Filter %s has an unconnected output\n", output->name.c_str());
                return fatal();
            }
        }
    }
    return 0;
}

// Ends an input chain: the input file's -ss/-t as a trim filter (the start only with accurate seeking,
// shifted by the file's own start under -copyts), then the link to the graph's input pad.
static int link_through_input_trim(FilterGraph* fg, InputFile* f, const char* name,
                                   AVFilterContext* last_filter, int pad_idx, AVFilterInOut* in) {
    Engine& e = engine();
    int64_t tsoffset = 0;
    if (e.copy_ts) {
        tsoffset = f->start_time == AV_NOPTS_VALUE ? 0 : f->start_time;
        if (!e.start_at_zero && f->ctx->start_time != AV_NOPTS_VALUE)
            tsoffset += f->ctx->start_time;
    }
    int ret =
        insert_trim(fg, (f->start_time == AV_NOPTS_VALUE || !f->accurate_seek) ? AV_NOPTS_VALUE : tsoffset,
                    f->recording_time, &last_filter, &pad_idx, name);
    if (ret < 0)
        return ret;
    return avfilter_link(last_filter, 0, in->filter_ctx, in->pad_idx);
}

static int configure_input_video_filter(FilterGraph* fg, InputFilter* ifilter, AVFilterInOut* in) {
    Engine& e = engine();
    InputStream* ist = ifilter->ist;
    InputFile* f = e.input_files[ist->file_index].get();
    if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot connect video filter to audio input\n");
        return AVERROR(EINVAL);
    }
    if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        int ret = canvas_prepare(ist, ifilter);
        if (ret < 0)
            return ret;
    }
    AVRational tb = ist->framerate.num ? av_inv_q(ist->framerate) : ist->st->time_base;
    AVRational fr = ist->framerate;
    if (!fr.num)
        fr = av_guess_frame_rate(f->ctx, ist->st, nullptr);

    AVRational sar = ifilter->sample_aspect_ratio;
    if (!sar.den)
        sar = AVRational{0, 1};
    char args[512];
    snprintf(args, sizeof(args), "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
             ifilter->width, ifilter->height, ifilter->format, tb.num, tb.den, sar.num, sar.den);
    if (fr.num && fr.den)
        av_strlcatf(args, sizeof(args), ":frame_rate=%d/%d", fr.num, fr.den);
    char name[255];
    snprintf(name, sizeof(name), "graph %d input from stream %d:%d", fg->index, ist->file_index,
             ist->st->index);

    AVBufferSrcParameters* par = av_buffersrc_parameters_alloc();
    if (!par)
        return AVERROR(ENOMEM);
    int ret = avfilter_graph_create_filter(&ifilter->filter, avfilter_get_by_name("buffer"), name, args,
                                           nullptr, fg->graph);
    if (ret < 0) {
        av_freep(&par);
        return ret;
    }
    par->hw_frames_ctx = ifilter->hw_frames_ctx;
    ret = av_buffersrc_parameters_set(ifilter->filter, par);
    av_freep(&par);
    if (ret < 0)
        return ret;

    AVFilterContext* last_filter = ifilter->filter;
    int pad_idx = 0;
    if (ist->autorotate) {
        auto* displaymatrix =
            reinterpret_cast<int32_t*>(av_stream_get_side_data(ist->st, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
        double theta = get_rotation(displaymatrix);
        if (fabs(theta - 90) < 1.0) {
            ret = insert_filter(fg, &last_filter, &pad_idx, "transpose", "clock");
        } else if (fabs(theta - 180) < 1.0) {
            ret = insert_filter(fg, &last_filter, &pad_idx, "hflip", nullptr);
            if (ret >= 0)
                ret = insert_filter(fg, &last_filter, &pad_idx, "vflip", nullptr);
        } else if (fabs(theta - 270) < 1.0) {
            ret = insert_filter(fg, &last_filter, &pad_idx, "transpose", "cclock");
        } else if (fabs(theta) > 1.0) {
            char rotate_buf[64];
            snprintf(rotate_buf, sizeof(rotate_buf), "%f*PI/180", theta);
            ret = insert_filter(fg, &last_filter, &pad_idx, "rotate", rotate_buf);
        }
        if (ret < 0)
            return ret;
    }
    if (e.do_deinterlace) {
        AVFilterContext* yadif = nullptr;
        snprintf(name, sizeof(name), "deinterlace_in_%d_%d", ist->file_index, ist->st->index);
        if ((ret = avfilter_graph_create_filter(&yadif, avfilter_get_by_name("yadif"), name, "", nullptr,
                                                fg->graph)) < 0)
            return ret;
        if ((ret = avfilter_link(last_filter, 0, yadif, 0)) < 0)
            return ret;
        last_filter = yadif;
    }

    snprintf(name, sizeof(name), "trim_in_%d_%d", ist->file_index, ist->st->index);
    return link_through_input_trim(fg, f, name, last_filter, pad_idx, in);
}

static int configure_input_audio_filter(FilterGraph* fg, InputFilter* ifilter, AVFilterInOut* in) {
    Engine& e = engine();
    InputStream* ist = ifilter->ist;
    InputFile* f = e.input_files[ist->file_index].get();
    if (ist->dec_ctx->codec_type != AVMEDIA_TYPE_AUDIO) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot connect audio filter to non audio input\n");
        return AVERROR(EINVAL);
    }
    char args[512];
    snprintf(args, sizeof(args), "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1, ifilter->sample_rate,
             ifilter->sample_rate, av_get_sample_fmt_name((AVSampleFormat)ifilter->format));
    if (ifilter->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        av_strlcatf(args, sizeof(args), ":channel_layout=%s",
                    channel_layout_text(ifilter->ch_layout).c_str());
    else
        av_strlcatf(args, sizeof(args), ":channels=%d", ifilter->ch_layout.nb_channels);
    char name[255];
    snprintf(name, sizeof(name), "graph_%d_in_%d_%d", fg->index, ist->file_index, ist->st->index);
    int ret = avfilter_graph_create_filter(&ifilter->filter, avfilter_get_by_name("abuffer"), name, args,
                                           nullptr, fg->graph);
    if (ret < 0)
        return ret;
    AVFilterContext* last_filter = ifilter->filter;
    int pad_idx = 0;

    auto auto_insert = [&](const char* opt_name, const char* filter_name, const std::string& arg) -> int {
        AVFilterContext* filt_ctx = nullptr;
        av_log(nullptr, AV_LOG_INFO, opt_name, arg.c_str());
        snprintf(name, sizeof(name), "graph_%d_%s_in_%d_%d", fg->index, filter_name, ist->file_index,
                 ist->st->index);
        int r = avfilter_graph_create_filter(&filt_ctx, avfilter_get_by_name(filter_name), name, arg.c_str(),
                                             nullptr, fg->graph);
        if (r < 0)
            return r;
        r = avfilter_link(last_filter, 0, filt_ctx, 0);
        if (r < 0)
            return r;
        last_filter = filt_ctx;
        return 0;
    };
    if (e.audio_sync_method > 0) {
        char a[256];
        snprintf(a, sizeof(a), "async=%d", e.audio_sync_method);
        if (e.audio_drift_threshold != 0.1f)
            av_strlcatf(a, sizeof(a), ":min_hard_comp=%f", e.audio_drift_threshold);
        if (!fg->reconfiguration)
            av_strlcatf(a, sizeof(a), ":first_pts=0");
        if ((ret = auto_insert("-async is forwarded to lavfi similarly to -af aresample=%s.\n", "aresample",
                               a)) < 0)
            return ret;
    }
    if (e.audio_volume != 256) {
        av_log(nullptr, AV_LOG_WARNING, "-vol has been deprecated. Use the volume audio filter instead.\n");
        char a[64];
        snprintf(a, sizeof(a), "%f", e.audio_volume / 256.);
        if ((ret = auto_insert("-vol is forwarded to lavfi similarly to -af volume=%s.\n", "volume", a)) < 0)
            return ret;
    }

    snprintf(name, sizeof(name), "trim for input stream %d:%d", ist->file_index, ist->st->index);
    return link_through_input_trim(fg, f, name, last_filter, pad_idx, in);
}

static int configure_input_filter(FilterGraph* fg, InputFilter* ifilter, AVFilterInOut* in) {
    if (!ifilter->ist->dec) {
        av_log(nullptr, AV_LOG_ERROR, "No decoder for stream #%d:%d, filtering impossible\n",
               ifilter->ist->file_index, ifilter->ist->st->index);
        return AVERROR_DECODER_NOT_FOUND;
    }
    switch (avfilter_pad_get_type(in->filter_ctx->input_pads, in->pad_idx)) {
        case AVMEDIA_TYPE_VIDEO:
            return configure_input_video_filter(fg, ifilter, in);
        case AVMEDIA_TYPE_AUDIO:
            return configure_input_audio_filter(fg, ifilter, in);
        default:
            return AVERROR(EINVAL);
    }
}

static void cleanup_filtergraph(FilterGraph* fg) {
    for (OutputFilter* o : fg->outputs)
        o->filter = nullptr;
    for (InputFilter* i : fg->inputs)
        i->filter = nullptr;
    avfilter_graph_free(&fg->graph);
}

int configure_filtergraph(FilterGraph* fg) {
    Engine& e = engine();
    bool simple = filtergraph_is_simple(fg);
    const std::string& graph_desc = simple ? fg->outputs[0]->ost->avfilter : fg->graph_desc;

    cleanup_filtergraph(fg);
    if (!(fg->graph = avfilter_graph_alloc()))
        return AVERROR(ENOMEM);

    if (simple) {
        OutputStream* ost = fg->outputs[0]->ost;
        fg->graph->nb_threads = e.filter_nbthreads;
        std::string args;
        const AVDictionaryEntry* t = nullptr;
        while ((t = av_dict_get(ost->sws_dict, "", t, AV_DICT_IGNORE_SUFFIX)))
            args += std::string(t->key) + "=" + t->value + ":";
        if (!args.empty())
            args.pop_back();
        fg->graph->scale_sws_opts = av_strdup(args.c_str());
        args.clear();
        t = nullptr;
        while ((t = av_dict_get(ost->swr_opts, "", t, AV_DICT_IGNORE_SUFFIX)))
            args += std::string(t->key) + "=" + t->value + ":";
        if (!args.empty())
            args.pop_back();
        av_opt_set(fg->graph, "aresample_swr_opts", args.c_str(), 0);
        t = av_dict_get(ost->encoder_opts, "threads", nullptr, 0);
        if (t)
            av_opt_set(fg->graph, "threads", t->value, 0);
    } else {
        fg->graph->nb_threads = e.filter_complex_nbthreads;
    }

    AVFilterInOut *inputs = nullptr, *outputs = nullptr;
    int ret = avfilter_graph_parse2(fg->graph, graph_desc.c_str(), &inputs, &outputs);
    if (ret < 0)
        goto fail;
    if ((ret = hw_device_setup_for_filter(fg)) < 0)
        goto fail;

    if (simple && (!inputs || inputs->next || !outputs || outputs->next)) {
        const char* num_inputs = !inputs ? "0" : inputs->next ? ">1" : "1";
        const char* num_outputs = !outputs ? "0" : outputs->next ? ">1" : "1";
        av_log(
            nullptr, AV_LOG_ERROR,
            "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %s "
            "input(s) and %s output(s). Please adjust, or use a complex filtergraph (-filter_complex) "
            "instead.\n",
            graph_desc.c_str(), num_inputs, num_outputs);
        ret = AVERROR(EINVAL);
        goto fail;
    }

    {
        size_t i = 0;
        for (AVFilterInOut* cur = inputs; cur; cur = cur->next, i++) {
            if (i >= fg->inputs.size() || (ret = configure_input_filter(fg, fg->inputs[i], cur)) < 0) {
                if (ret >= 0)
                    ret = AVERROR(EINVAL);
                goto fail;
            }
        }
        avfilter_inout_free(&inputs);
        i = 0;
        for (AVFilterInOut* cur = outputs; cur; cur = cur->next, i++) {
            if (i >= fg->outputs.size() || (ret = configure_output_filter(fg, fg->outputs[i], cur)) < 0) {
                if (ret >= 0)
                    ret = AVERROR(EINVAL);
                goto fail;
            }
        }
        avfilter_inout_free(&outputs);
    }

    if (!e.auto_conversion_filters)
        avfilter_graph_set_auto_convert(fg->graph, AVFILTER_AUTO_CONVERT_NONE);
    if ((ret = avfilter_graph_config(fg->graph, nullptr)) < 0)
        goto fail;

    // Keep what the sinks produce so that a later reconfiguration yields the same output.
    for (OutputFilter* ofilter : fg->outputs) {
        AVFilterContext* sink = ofilter->filter;
        ofilter->format = av_buffersink_get_format(sink);
        ofilter->width = av_buffersink_get_w(sink);
        ofilter->height = av_buffersink_get_h(sink);
        ofilter->sample_rate = av_buffersink_get_sample_rate(sink);
        av_channel_layout_uninit(&ofilter->ch_layout);
        if ((ret = av_buffersink_get_ch_layout(sink, &ofilter->ch_layout)) < 0)
            goto fail;
    }
    fg->reconfiguration = 1;

    for (OutputFilter* ofilter : fg->outputs) {
        OutputStream* ost = ofilter->ost;
        if (!ost->enc) {
            av_log(nullptr, AV_LOG_ERROR, "Encoder (codec %s) not found for output stream #%d:%d\n",
                   avcodec_get_name(ost->st->codecpar->codec_id), ost->file_index, ost->index);
            ret = AVERROR(EINVAL);
            goto fail;
        }
        if (ost->enc->type == AVMEDIA_TYPE_AUDIO &&
            !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && ost->enc_ctx->frame_size)
            av_buffersink_set_frame_size(ost->filter->filter, ost->enc_ctx->frame_size);
    }

    for (InputFilter* ifilter : fg->inputs) {
        while (!ifilter->frame_queue.empty()) {
            AVFrame* tmp = ifilter->frame_queue.front();
            ifilter->frame_queue.pop_front();
            ret = av_buffersrc_add_frame(ifilter->filter, tmp);
            av_frame_free(&tmp);
            if (ret < 0)
                goto fail;
        }
    }
    for (InputFilter* ifilter : fg->inputs) {
        if (ifilter->ist->canvas.frame) {
            // subtitles decoded while the graph was not configured yet
            if ((ret = canvas_replay_queued(ifilter->ist)) < 0)
                goto fail;
            if (ifilter->eof)
                canvas_flush(ifilter->ist);
        } else if (ifilter->eof) {
            ret = av_buffersrc_add_frame(ifilter->filter, nullptr);
            if (ret < 0)
                goto fail;
        }
    }
    return 0;

fail:
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    cleanup_filtergraph(fg);
    return ret;
}

int ifilter_parameters_from_frame(InputFilter* ifilter, const AVFrame* frame) {
    av_buffer_unref(&ifilter->hw_frames_ctx);
    ifilter->format = frame->format;
    ifilter->width = frame->width;
    ifilter->height = frame->height;
    ifilter->sample_aspect_ratio = frame->sample_aspect_ratio;
    ifilter->sample_rate = frame->sample_rate;
    av_channel_layout_uninit(&ifilter->ch_layout);
    int ret = av_channel_layout_copy(&ifilter->ch_layout, &frame->ch_layout);
    if (ret < 0)
        return ret;
    if (frame->hw_frames_ctx) {
        ifilter->hw_frames_ctx = av_buffer_ref(frame->hw_frames_ctx);
        if (!ifilter->hw_frames_ctx)
            return AVERROR(ENOMEM);
    }
    return 0;
}

int ifilter_parameters_from_codecpar(InputFilter* ifilter, AVCodecParameters* par) {
    av_buffer_unref(&ifilter->hw_frames_ctx);
    ifilter->format = par->format;
    ifilter->sample_rate = par->sample_rate;
    ifilter->width = par->width;
    ifilter->height = par->height;
    ifilter->sample_aspect_ratio = par->sample_aspect_ratio;
    av_channel_layout_uninit(&ifilter->ch_layout);
    return av_channel_layout_copy(&ifilter->ch_layout, &par->ch_layout);
}

int ifilter_has_all_input_formats(FilterGraph* fg) {
    for (InputFilter* ifilter : fg->inputs) {
        if (ifilter->format < 0 &&
            (ifilter->type == AVMEDIA_TYPE_AUDIO || ifilter->type == AVMEDIA_TYPE_VIDEO))
            return 0;
    }
    return 1;
}

int ifilter_send_frame(InputFilter* ifilter, AVFrame* frame) {
    FilterGraph* fg = ifilter->graph;
    int need_reinit = ifilter->format != frame->format;
    switch (ifilter->ist->st->codecpar->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            need_reinit |= ifilter->sample_rate != frame->sample_rate ||
                           av_channel_layout_compare(&ifilter->ch_layout, &frame->ch_layout);
            break;
        case AVMEDIA_TYPE_VIDEO:
            need_reinit |= ifilter->width != frame->width || ifilter->height != frame->height;
            break;
        default:
            break;
    }
    if (!ifilter->ist->reinit_filters && fg->graph)
        need_reinit = 0;
    if (!!ifilter->hw_frames_ctx != !!frame->hw_frames_ctx ||
        (ifilter->hw_frames_ctx && ifilter->hw_frames_ctx->data != frame->hw_frames_ctx->data))
        need_reinit = 1;

    int ret;
    if (need_reinit) {
        ret = ifilter_parameters_from_frame(ifilter, frame);
        if (ret < 0)
            return ret;
    }
    if (need_reinit || !fg->graph) {
        if (!ifilter_has_all_input_formats(fg)) {
            AVFrame* tmp = av_frame_clone(frame);
            if (!tmp)
                return AVERROR(ENOMEM);
            if (ifilter->frame_queue.size() >= ifilter->frame_queue_room)
                ifilter->frame_queue_room *= 2;
            ifilter->frame_queue.push_back(tmp);
            return 0;
        }
        ret = reap_filters(1);
        if (ret < 0 && ret != AVERROR_EOF) {
            av_log(nullptr, AV_LOG_ERROR, "Error while filtering: %s\n", av_err(ret));
            return ret;
        }
        ret = configure_filtergraph(fg);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error reinitializing filters!\n");
            return ret;
        }
    }
    ret = av_buffersrc_add_frame_flags(ifilter->filter, frame, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0) {
        if (ret != AVERROR_EOF)
            av_log(nullptr, AV_LOG_ERROR, "Error while filtering: %s\n", av_err(ret));
        return ret;
    }
    return 0;
}

int ifilter_send_eof(InputFilter* ifilter, int64_t pts) {
    ifilter->eof = 1;
    if (ifilter->ist->canvas.ended)
        return 0;  // the canvas ended its inputs itself
    if (ifilter->filter) {
        int ret = av_buffersrc_close(ifilter->filter, pts, AV_BUFFERSRC_FLAG_PUSH);
        if (ret < 0)
            return ret;
        return 0;
    }
    // The graph was never configured: take the parameters from the stream.
    if (ifilter->format < 0) {
        int ret = ifilter_parameters_from_codecpar(ifilter, ifilter->ist->st->codecpar);
        if (ret < 0)
            return ret;
    }
    if (ifilter->format < 0 && (ifilter->type == AVMEDIA_TYPE_AUDIO || ifilter->type == AVMEDIA_TYPE_VIDEO)) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot determine format of input stream %d:%d after EOF\n",
               ifilter->ist->file_index, ifilter->ist->st->index);
        return AVERROR_INVALIDDATA;
    }
    return 0;
}
