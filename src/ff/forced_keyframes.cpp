// Forced key frames; see forced_keyframes.h.
#include "ff/forced_keyframes.h"

#include <algorithm>
#include <cmath>

#include "ff/cmdutils.h"

namespace {

const char* const kVarNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// One time of the list, as microseconds; the option's name is what parse_time reports errors under.
bool read_time(const std::string& text, int64_t* us) {
    return parse_time("force_key_frames", text.c_str(), 1, us) >= 0;
}

}  // namespace

int ForcedKeyframes::configure(const std::string& spec, AVRational time_base, const AVFormatContext* file) {
    tb_ = time_base;
    if (spec.empty())
        return 0;
    if (starts_with(spec, "expr:")) {
        AVExpr* parsed = nullptr;
        const char* text = spec.c_str() + 5;
        int ret = av_expr_parse(&parsed, text, kVarNames, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid force_key_frames expression '%s'\n", text);
            return ret;
        }
        expr_.reset(parsed);
        vars_[kN] = vars_[kNForced] = 0;
        vars_[kPrevForcedN] = vars_[kPrevForcedT] = NAN;
        kind_ = Kind::Expression;
        return 0;
    }
    if (starts_with(spec, "source")) {
        kind_ = Kind::Source;
        return 0;
    }
    kind_ = Kind::Times;
    return parse_times(spec, file);
}

int ForcedKeyframes::parse_times(const std::string& list, const AVFormatContext* file) {
    size_t from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        const std::string item =
            list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (starts_with(item, "chapters")) {
            int64_t offset = 0;
            if (item.size() > 8 && !read_time(item.substr(8), &offset))
                return AVERROR(EINVAL);
            const int64_t shift = av_rescale_q(offset, AV_TIME_BASE_Q, tb_);
            for (unsigned k = 0; file && k < file->nb_chapters; k++) {
                const AVChapter* ch = file->chapters[k];
                times_.push_back(av_rescale_q(ch->start, ch->time_base, tb_) + shift);
            }
        } else {
            int64_t at = 0;
            if (!read_time(item, &at))
                return AVERROR(EINVAL);
            times_.push_back(av_rescale_q(at, AV_TIME_BASE_Q, tb_));
        }
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    std::sort(times_.begin(), times_.end());
    return 0;
}

ForcedKeyframes::Verdict ForcedKeyframes::decide(int64_t pts, bool source_key, bool first_copy) {
    Verdict v;
    if (first_pts_ == AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE)
        first_pts_ = pts;
    v.t = pts == AV_NOPTS_VALUE ? NAN : (double)(pts - first_pts_) * av_q2d(tb_);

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
        vars_[kN] += 1;
    } else if (kind_ == Kind::Source) {
        v.forced = source_key && first_copy;
    }
    return v;
}
