// SPDX-License-Identifier: GPL-3.0-or-later
// -force_key_frames: which frames sent to a video encoder must be key frames. Times are in the encoder's
// time base, as the frames carry them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/eval.h>
}

class ForcedKeyframes {
public:
    // `spec` is the option's text: "expr:EXPRESSION", "source", or a comma-separated list of times where
    // "chapters[+-offset]" stands for the chapter starts of `file`. Returns 0 or an error (logged).
    int configure(const std::string& spec, AVRational time_base, const AVFormatContext* file);

    struct Verdict {
        bool forced = false;
        double t = 0;  // seconds since the first frame (not-a-number when the frame has no time stamp)
    };

    // One frame going to the encoder: its stamp, whether its source frame was a key frame, and whether
    // it is the first of the copies made of that frame.
    Verdict decide(int64_t pts, bool source_key, bool first_copy);

    bool active() const { return kind_ != Kind::None; }

private:
    struct ExprFree {
        void operator()(AVExpr* e) const { av_expr_free(e); }
    };
    enum class Kind { None, Times, Expression, Source };
    // the expression's variables, in the order of their names
    enum Var { kN, kNForced, kPrevForcedN, kPrevForcedT, kT, kVarCount };

    int parse_times(const std::string& list, const AVFormatContext* file);

    Kind kind_ = Kind::None;
    AVRational tb_{1, 1};
    std::vector<int64_t> times_;
    size_t next_time_ = 0;
    std::unique_ptr<AVExpr, ExprFree> expr_;
    double vars_[kVarCount] = {};
    int64_t first_pts_ = AV_NOPTS_VALUE;
};
