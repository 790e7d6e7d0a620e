// SPDX-License-Identifier: GPL-3.0-or-later
// One owning holder for every libav object that the library frees through a pointer to the pointer
// (avcodec_free_context, av_packet_free, ...): the object goes with its holder.
#pragma once

#include <memory>

template <typename Object, void (*Release)(Object**)>
struct LibavRelease {
    void operator()(Object* object) const { Release(&object); }
};

template <typename Object, void (*Release)(Object**)>
using LibavOwned = std::unique_ptr<Object, LibavRelease<Object, Release>>;
