// SPDX-License-Identifier: GPL-3.0-or-later
// Forced key frames; see forced_keyframes.h.
#include "ff/forced_keyframes.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <string_view>

#include "ff/cmdutils.h"

namespace {

// The names follow the order of the Var enum, because av_expr_eval reads vars_ by index; the
// trailing null ends the list for av_expr_parse.
const char* const kVarNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// One time of the list, as microseconds; the option's name is what parse_time reports errors under.
bool read_time(const std::string& text, int64_t* us) {
    return read_time_value("force_key_frames", text.c_str(), 1, us) >= 0;
}

}  // namespace

int ForcedKeyframes::configure(const std::string& spec, AVRational time_base, const AVFormatContext* file) {
    tb_ = time_base;
    // An empty spec is None before any prefix is tested, and anything starting with neither
    // "expr:" nor "source" is read as a time list, so an unknown word fails in parse_times.
    kind_ = spec.empty()                  ? Kind::None
            : starts_with(spec, "expr:")  ? Kind::Expression
            : starts_with(spec, "source") ? Kind::Source
                                          : Kind::Times;
    switch (kind_) {
        case Kind::Times:
            return parse_times(spec, file);
        case Kind::Expression: {
            // 5 is the length of "expr:", so "expr:gte(t,2)" leaves "gte(t,2)".
            const std::string body = spec.substr(5);
            AVExpr* e = nullptr;
            if (const int rc = av_expr_parse(&e, body.c_str(), kVarNames, nullptr, nullptr, nullptr, nullptr,
                                             0, nullptr);
                rc < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Invalid force_key_frames expression '%s'\n", body.c_str());
                // Falling back to None makes active() report false after a bad expression.
                kind_ = Kind::None;
                return rc;
            }
            expr_.reset(e);
            std::fill(std::begin(vars_), std::end(vars_), 0.0);
            // prev_forced_n and prev_forced_t stay not-a-number until an expression first forces a
            // frame.
            vars_[kPrevForcedN] = NAN;
            vars_[kPrevForcedT] = NAN;
            return 0;
        }
        default:
            return 0;
    }
}

// The list's items: times, or "chapters" with an optional offset standing for every chapter start.
int ForcedKeyframes::parse_times(const std::string& list, const AVFormatContext* file) {
    std::string_view rest = list;
    for (bool more = true; more;) {
        const size_t cut = rest.find(',');
        const std::string item(rest.substr(0, cut));
        more = cut != std::string_view::npos;
        rest.remove_prefix(more ? cut + 1 : rest.size());
        const bool chapters = starts_with(item, "chapters");
        int64_t us = 0;
        // "chapters" has 8 characters: "chapters-0.1" leaves "-0.1" as the offset, and a bare
        // "chapters" leaves no text, so us stays 0.
        const std::string time_text = chapters ? item.substr(8) : item;
        if ((!chapters || !time_text.empty()) && !read_time(time_text, &us))
            return AVERROR(EINVAL);
        // For example, 2 s is 2000000 us, which becomes 50 ticks in time base 1/25.
        const int64_t t = av_rescale_q(us, AV_TIME_BASE_Q, tb_);
        if (!chapters) {
            times_.push_back(t);
            continue;
        }
        const unsigned n = file ? file->nb_chapters : 0;
        // With no file or no chapters the span is empty, and the item adds no times.
        for (const AVChapter* ch : std::span(file ? file->chapters : nullptr, n))
            times_.push_back(av_rescale_q(ch->start, ch->time_base, tb_) + t);
    }
    // decide compares each frame with only the time at the cursor, so the list must be in
    // ascending order.
    std::sort(times_.begin(), times_.end());
    return 0;
}

ForcedKeyframes::Verdict ForcedKeyframes::decide(int64_t pts, bool source_key, bool first_copy) {
    Verdict v;
    if (first_pts_ == AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE)
        first_pts_ = pts;
    v.t = pts == AV_NOPTS_VALUE ? NAN : (double)(pts - first_pts_) * av_q2d(tb_);

    // One listed time is consumed per frame, so if several times fall before a frame, each
    // following frame is forced until the cursor catches up.
    if (next_time_ < times_.size() && pts >= times_[next_time_]) {
        next_time_++;
        v.forced = true;
    } else if (kind_ == Kind::Expression) {
        vars_[kT] = v.t;
        if (av_expr_eval(expr_.get(), vars_, nullptr) != 0) {
            v.forced = true;
            vars_[kPrevForcedN] = vars_[kN];
            vars_[kPrevForcedT] = v.t;
            vars_[kNForced] += 1;
        }
        // n counts every evaluated frame and is raised after prev_forced_n is copied, so
        // prev_forced_n holds the forced frame's index counted from zero.
        vars_[kN] += 1;
    } else if (kind_ == Kind::Source) {
        // Only the first copy of a source key frame is forced, so its duplicates do not all become
        // key frames.
        v.forced = source_key && first_copy;
    }
    return v;
}
