// SPDX-License-Identifier: GPL-3.0-or-later
// Which streams an output file gets: automatic selection by kind, explicit -map entries, complex graph
// outputs and attachments, written down as a plan before any output stream exists.
#include <algorithm>

#include "ff/setup/output_setup.h"

namespace ff::setup {

namespace {

// Streams that delivered packets while probing outrank the others, then default ones.
constexpr int64_t kDeliveredBonus = 100000000;
constexpr int64_t kDefaultBonus = 5000000;

int64_t bonus(const Candidate& c) {
    return (c.delivered ? kDeliveredBonus : 0) + (c.is_default ? kDefaultBonus : 0);
}

// The first stream of the kind with the highest positive score, or -1.
template <typename Score>
int highest_scoring(const std::vector<Candidate>& streams, AVMediaType kind, Score score) {
    int chosen = -1;
    int64_t top = 0;
    for (size_t i = 0; i < streams.size(); i++) {
        if (streams[i].type != kind || streams[i].discarded)
            continue;
        if (int64_t s = score(streams[i]); s > top) {
            top = s;
            chosen = (int)i;
        }
    }
    return chosen;
}

Candidate describe(const SourceStream& ist) {
    const AVCodecParameters* par = ist.stream->codecpar;
    Candidate c;
    c.type = par->codec_type;
    c.codec = par->codec_id;
    c.area = (int64_t)par->width * par->height;
    c.channels = par->ch_layout.nb_channels;
    c.delivered = ist.stream->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS;
    c.is_default = ist.stream->disposition & AV_DISPOSITION_DEFAULT;
    c.cover_art = ist.stream->disposition & AV_DISPOSITION_ATTACHED_PIC;
    c.discarded = ist.discard_option == AVDISCARD_ALL;
    return c;
}

// Subtitles convert within their family: text to text, bitmap to bitmap, both codecs being available.
bool subtitle_fits(AVCodecID from, AVCodecID to) {
    const AVCodecDescriptor* source = avcodec_descriptor_get(from);
    const AVCodecDescriptor* target = avcodec_descriptor_get(to);
    bool available = source && target && avcodec_find_decoder(from) && avcodec_find_encoder(to);
    int shared = available ? source->props & target->props : 0;
    return shared & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB);
}

int first_subtitle(const FileOptions& o, const std::vector<Candidate>& facts, AVCodecID target) {
    // with an encoder named, any subtitle stream; else the first the format's default encoder can take
    bool named = !text_for_type(o.by_stream.codec, "s").empty();
    if (!named && !avcodec_find_encoder(target))
        return -1;
    auto fits = [&](const Candidate& c) {
        return c.type == AVMEDIA_TYPE_SUBTITLE && (named || subtitle_fits(c.codec, target));
    };
    auto found = std::find_if(facts.begin(), facts.end(), fits);
    return found == facts.end() ? -1 : (int)(found - facts.begin());
}

// At most one video, one audio and one subtitle stream, then every data stream the format takes.
std::vector<int> automatic_choice(const FileOptions& o, AVFormatContext* oc, const char* filename) {
    Engine& e = engine();
    const AVOutputFormat* muxer = oc->oformat;
    std::vector<Candidate> facts(e.source_streams.size());
    std::transform(e.source_streams.begin(), e.source_streams.end(), facts.begin(),
                   [](const auto& ist) { return describe(*ist); });
    auto default_codec = [&](AVMediaType kind) {
        return av_guess_codec(muxer, nullptr, filename, nullptr, kind);
    };
    std::vector<int> picks;
    if (!o.without.video && default_codec(AVMEDIA_TYPE_VIDEO) != AV_CODEC_ID_NONE) {
        uint32_t wanted = avformat_query_codec(muxer, muxer->video_codec, 0);
        picks.push_back(best_video(facts, wanted == MKTAG('A', 'P', 'I', 'C')));
    }
    if (!o.without.audio && default_codec(AVMEDIA_TYPE_AUDIO) != AV_CODEC_ID_NONE)
        picks.push_back(best_audio(facts));
    if (!o.without.subtitle)
        picks.push_back(first_subtitle(o, facts, muxer->subtitle_codec));
    AVCodecID data = default_codec(AVMEDIA_TYPE_DATA);
    bool any_data = !text_for_type(o.by_stream.codec, "d").empty();
    for (size_t i = 0; i < facts.size() && !o.without.data && data != AV_CODEC_ID_NONE; i++) {
        const Candidate& c = facts[i];
        if (c.type == AVMEDIA_TYPE_DATA && !c.discarded && (any_data || c.codec == data))
            picks.push_back((int)i);
    }
    picks.erase(std::remove(picks.begin(), picks.end(), -1), picks.end());
    return picks;
}

GraphOutput* labelled_graph_output(const std::string& label) {
    for (auto& graph : engine().filter_networks) {
        for (auto& out : graph->outputs) {
            if (out->unbound && out->unbound->name && label == out->unbound->name)
                return out.get();
        }
    }
    return nullptr;
}

void follow_maps(const FileOptions& o, std::vector<PlannedStream>& plan) {
    Engine& e = engine();
    for (const MapEntry& m : o.output.maps) {
        if (m.excluded)
            continue;
        if (m.graph_output.empty()) {
            int first = e.source_files[m.source.file]->first_stream,
                sync_first = e.source_files[m.sync.file]->first_stream;
            plan.push_back(PlannedStream::input_stream(first + m.source.stream, sync_first + m.sync.stream));
            continue;
        }
        GraphOutput* out = labelled_graph_output(m.graph_output);
        plan.push_back(out ? PlannedStream::graph(out) : PlannedStream::missing(m.graph_output));
        if (!out)
            return;  // creation stops at the missing label
    }
}

}  // namespace

int best_video(const std::vector<Candidate>& streams, bool muxer_wants_cover_art) {
    return highest_scoring(streams, AVMEDIA_TYPE_VIDEO, [&](const Candidate& c) -> int64_t {
        if (!c.area && !c.delivered)
            return 0;  // a picture without a size counts only once it has delivered packets
        if (muxer_wants_cover_art)
            return c.cover_art ? c.area + bonus(c) : 0;
        return c.cover_art ? 1 : c.area + bonus(c);  // cover art only as a last resort
    });
}

int best_audio(const std::vector<Candidate>& streams) {
    return highest_scoring(streams, AVMEDIA_TYPE_AUDIO, [](const Candidate& c) -> int64_t {
        if (!c.channels && !c.delivered)
            return 0;  // a track without channels counts only once it has delivered packets
        return c.channels + bonus(c);
    });
}

std::vector<PlannedStream> plan_output_streams(FileOptions& o, AVFormatContext* oc, const char* filename) {
    std::vector<PlannedStream> plan;
    // Graph outputs without a label go to the first output file opened, and claim their kind there.
    for (auto& graph : engine().filter_networks) {
        for (auto& out : graph->outputs) {
            if (!out->unbound || out->unbound->name)
                continue;
            int* claimed = out->media == AVMEDIA_TYPE_VIDEO      ? &o.without.video
                           : out->media == AVMEDIA_TYPE_AUDIO    ? &o.without.audio
                           : out->media == AVMEDIA_TYPE_SUBTITLE ? &o.without.subtitle
                                                                : nullptr;
            if (claimed)
                *claimed = 1;
            plan.push_back(PlannedStream::graph(out.get()));
        }
    }
    if (!o.output.maps.empty()) {
        follow_maps(o, plan);
    } else {
        for (int input : automatic_choice(o, oc, filename))
            plan.push_back(PlannedStream::input_stream(input, -1));
    }
    for (const std::string& path : o.output.attachments)
        plan.push_back(PlannedStream::attachment(path));
    return plan;
}

}  // namespace ff::setup
