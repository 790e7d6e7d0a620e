// SPDX-License-Identifier: GPL-3.0-or-later
// The transcode of one run: its start (decoders, outputs not fed by a graph, the mapping listing), the
// loop that feeds the output stream furthest behind, and the end sequence (flushes, trailers, last report).
#pragma once

class Run;

// 0 once the end sequence has run (also after a stop or an error inside the loop); a negative error code
// when the transcode could not start.
int run_transcode(Run& run);
