// SPDX-License-Identifier: GPL-3.0-or-later
#include "ff/hw_devices.h"

#include <algorithm>
#include <span>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "ff/input/av_ptr.h"

namespace {

// The parts of a device description, split at its first marks.
struct Description {
    std::string_view kind;
    std::string_view name;   // after '=', empty when not given
    char how = 0;            // ':' open on a path, '@' derive, 0 open with the defaults
    std::string_view where;  // the path with its options, or the other device's name
};

// Splits at the first '=', ':' or '@'. A '=' only starts a name when it comes right after the
// kind, so '=' inside a path stays in where. For example, "cuda=a@b" gives kind "cuda", name "a",
// how '@' and where "b"; "cuda" alone gives only a kind.
Description split(std::string_view text) {
    Description d;
    // find_first_of gives npos when there is no mark, and min turns that into the whole length, so
    // the entire text becomes the kind.
    const size_t kind_end = std::min(text.find_first_of("=:@"), text.size());
    d.kind = text.substr(0, kind_end);
    std::string_view rest = text.substr(kind_end);
    if (!rest.empty() && rest.front() == '=') {
        const size_t name_end = std::min(rest.find_first_of(":@"), rest.size());
        // Skips the '=' itself: for rest "=gpu@x", name_end is 4 and the name is "gpu".
        d.name = rest.substr(1, name_end - 1);
        rest = rest.substr(name_end);
    }
    // Whatever is left here starts with ':' or '@', because both scans stop only at those marks,
    // so how is ':', '@' or 0.
    if (!rest.empty()) {
        d.how = rest.front();
        d.where = rest.substr(1);
    }
    return d;
}

// Uses "%.*s" because a string_view need not end in a null character; every refusal becomes
// EINVAL.
int refuse(std::string_view description, const char* why) {
    av_log(nullptr, AV_LOG_ERROR, "Invalid device specification \"%.*s\": %s\n",
           static_cast<int>(description.size()), description.data(), why);
    return AVERROR(EINVAL);
}

// Logs the library's status and returns it unchanged, so the caller sees the real error code.
int creation_failed(int status) {
    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", status);
    return status;
}

}  // namespace

// Linear search that returns the first device with that name, or null.
const HwDeviceRegistry::Device* HwDeviceRegistry::named(std::string_view name) const {
    auto found =
        std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.name == name; });
    return found == devices_.end() ? nullptr : &*found;
}

// Counts every device held, whatever its kind: with two devices already held, an unnamed vaapi
// device is called "vaapi2".
std::string HwDeviceRegistry::next_name(AVHWDeviceType kind) const {
    return av_hwdevice_get_type_name(kind) + std::to_string(devices_.size());
}

int HwDeviceRegistry::add(std::string_view description) {
    const Description d = split(description);
    // The kind is copied into a std::string to get the terminating null the C call needs.
    const AVHWDeviceType kind = av_hwdevice_find_type_by_name(std::string(d.kind).c_str());
    if (kind == AV_HWDEVICE_TYPE_NONE)
        return refuse(description, "unknown device type");
    // Only an explicit name is checked for a clash; unnamed devices get a generated name later.
    if (!d.name.empty() && named(d.name))
        return refuse(description, "named device already exists");

    AVBufferRef* made = nullptr;
    int status = 0;
    if (d.how == '@') {
        const Device* parent = named(d.where);
        if (!parent)
            return refuse(description, "invalid source device name");
        // Builds the new device from the parent's context; the parent stays in the registry and
        // keeps its own reference.
        status = av_hwdevice_ctx_create_derived(&made, kind, parent->ref.get(), 0);
    } else {
        // "path,key=value,..." after the colon; the path may be empty
        const std::string_view where = d.how == ':' ? d.where : std::string_view{};
        // For ":/dev/x,a=1,b=2" the path is "/dev/x" and the options are "a=1,b=2"; with no comma,
        // substr takes the whole text as the path.
        const size_t comma = where.find(',');
        const std::string path(where.substr(0, comma));
        AVDictionary* raw_options = nullptr;
        if (comma != std::string_view::npos &&
            av_dict_parse_string(&raw_options, std::string(where.substr(comma + 1)).c_str(), "=", ",", 0) <
                0) {
            // A failed parse can leave a partly filled dictionary, so it is freed here before the
            // refusal.
            av_dict_free(&raw_options);
            return refuse(description, "failed to parse options");
        }
        // From here on the dictionary is owned and freed on every way out of this block.
        castora::input::DictPtr options(raw_options);
        status = av_hwdevice_ctx_create(&made, kind, path.empty() ? nullptr : path.c_str(), options.get(), 0);
    }
    // The result is wrapped before the status is checked, so anything the library left in made is
    // released on failure too.
    DeviceRef ref(made);
    if (status < 0)
        return creation_failed(status);
    // The name is made before the push, so next_name counts only the devices that came before this
    // one.
    std::string name = d.name.empty() ? next_name(kind) : std::string(d.name);
    devices_.push_back(Device{std::move(name), kind, std::move(ref)});
    return 0;
}

// A device is reused only when the name matches and the kind is the same; otherwise the same text
// is passed to the library as a device path.
int HwDeviceRegistry::add_for_decoder(AVHWDeviceType kind, const std::string& path_or_name) {
    if (const Device* existing = path_or_name.empty() ? nullptr : named(path_or_name);
        existing && existing->kind == kind)
        return 0;
    AVBufferRef* made = nullptr;
    const int status = av_hwdevice_ctx_create(
        &made, kind, path_or_name.empty() ? nullptr : path_or_name.c_str(), nullptr, 0);
    DeviceRef ref(made);
    if (status < 0)
        return creation_failed(status);
    // The new device always gets a generated name and, being the newest, serves the filters unless
    // one was picked.
    devices_.push_back(Device{next_name(kind), kind, std::move(ref)});
    return 0;
}

int HwDeviceRegistry::pick_for_filters(std::string_view name) {
    // The name must exist when it is picked; only the name is stored, and lend_to looks it up
    // again.
    if (!named(name)) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid filter device %.*s.\n", static_cast<int>(name.size()),
               name.data());
        return AVERROR(EINVAL);
    }
    for_filters_ = name;
    return 0;
}

int HwDeviceRegistry::lend_to(AVFilterGraph& graph) const {
    // With no pick, the newest device is the last one added.
    const Device* lent =
        for_filters_.empty() ? (devices_.empty() ? nullptr : &devices_.back()) : named(for_filters_);
    if (!lent)
        return 0;
    for (AVFilterContext* filter : std::span(graph.filters, graph.nb_filters)) {
        // A filter that already has a device keeps it.
        if (filter->hw_device_ctx)
            continue;
        // Each filter gets its own reference. On ENOMEM, filters earlier in the loop keep the
        // references they were given.
        filter->hw_device_ctx = av_buffer_ref(lent->ref.get());
        if (!filter->hw_device_ctx)
            return AVERROR(ENOMEM);
    }
    return 0;
}

// Destroying the entries unrefs every device; resetting the pick makes the next run fall back to
// the newest device.
void HwDeviceRegistry::clear() {
    devices_.clear();
    for_filters_.clear();
}
