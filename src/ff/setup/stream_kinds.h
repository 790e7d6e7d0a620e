// SPDX-License-Identifier: GPL-3.0-or-later
// The settings particular to video, audio and subtitle output streams.
#pragma once

#include "ff/setup/output_setup.h"

namespace ff::setup {

void configure_video(FileOptions& o, AVFormatContext* oc, OutputTrack& ost, const StreamOptionView& view);
void configure_audio(FileOptions& o, OutputTrack& ost, const StreamOptionView& view);
void configure_subtitle(FileOptions& o, OutputTrack& ost, const StreamOptionView& view);

// -rc_override "start,end,q/start,end,q...": q > 0 is a quantiser, q <= 0 a quality factor of -q percent.
// Returns false on a malformed list.
bool parse_rate_overrides(const std::string& text, std::vector<RcOverride>* out);
// A comma-separated list of 64 matrix coefficients; the index of the first missing one, or -1.
int parse_matrix_coefficients(const std::string& text, uint16_t out[64]);

}  // namespace ff::setup
