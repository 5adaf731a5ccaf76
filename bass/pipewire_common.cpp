/*
 * Connects to a PipeWire server, keeps a running picture of its audio nodes, links and default
 * devices, and opens 16-bit stereo streams on such a connection. The opening thread sends a
 * request and sleeps in a round trip, while the loop's thread runs the listeners that fill the
 * lists and signal it awake. Both work under the loop's lock, and the listeners go on updating the
 * lists after connect returns. The loss of the server is kept in an atomic flag, so it can be read
 * without that lock.
 */
#include "pipewire_common.h"
#include "pipewire_library.h"

#include <spa/param/audio/format-utils.h>
#include <spa/utils/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace bass {
namespace {

void InitPipeWire() {
    static std::once_flag once;
    // The functions behind PipeWire() must be open by now, so connect calls this only after
    // OpenPipeWire succeeds. Later connections find the flag set and skip pw_init.
    std::call_once(once, [] { PipeWire().pw_init(nullptr, nullptr); });
}

// Makes a fresh set on each call, because pw_context_new and pw_context_connect each take
// ownership of the one they are given.
pw_properties* ClientProperties() {
    return PipeWire().pw_properties_new(PW_KEY_APP_NAME, "Klavetta", PW_KEY_APP_ID, kPipeWireAppId,
                                        PW_KEY_APP_ICON_NAME, "klavetta", nullptr);
}

// The node name in a "default" metadata value ({"name":"<node name>"}).
void ReadNodeName(const char* value, std::string* name) {
    // it[0] walks the whole text and it[1] the inside of its object. With {"name":"x"} the first
    // string read is the key, the second is x, the result. Text that is no object leaves *name as
    // it was.
    spa_json it[2];
    spa_json_init(&it[0], value, std::strlen(value));
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return;
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        char v[256];
        if (std::strcmp(key, "name") == 0 && spa_json_get_string(&it[1], v, sizeof v) > 0) {
            *name = v;
            return;
        }
        // Steps over the value of a key that is not wanted, whatever its type, so that the next
        // string read is a key again.
        const char* skip;
        if (spa_json_next(&it[1], &skip) <= 0) return;
    }
}

} // namespace

bool OpenS16StereoStream(pw_core* core, const char* name, pw_properties* props,
                         const pw_stream_events* events, spa_hook* listener, void* user,
                         pw_direction direction, std::uint32_t rateHz, pw_stream_flags flags,
                         pw_stream** stream) {
    *stream = PipeWire().pw_stream_new(core, name, props);
    if (*stream == nullptr) return false;
    // The listener goes on before the stream connects, so that it misses no state change.
    PipeWire().pw_stream_add_listener(*stream, listener, events, user);
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder{};
    // The format is built inside podBuffer, so params points into this stack frame and must not be
    // kept past the return.
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = rateHz;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // Success here means only that the request went out: a failure in the later negotiation
    // reaches the listener as a state change.
    return PipeWire().pw_stream_connect(*stream, direction, PW_ID_ANY, flags, params, 1) >= 0;
}

// Takes down what connect made in reverse order, skipping whatever a failed connect never reached.
// The hooks are members of this object, so they are unlinked before the proxies that hold them go.
PipeWireGraph::~PipeWireGraph() {
    if (loop_ == nullptr) return;
    PipeWire().pw_thread_loop_lock(loop_);
    if (metadata_) {
        spa_hook_remove(&metadataListener_);
        PipeWire().pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
    }
    if (registry_) {
        spa_hook_remove(&registryListener_);
        PipeWire().pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
    if (core_) {
        spa_hook_remove(&coreListener_);
        PipeWire().pw_core_disconnect(core_);
    }
    if (context_) PipeWire().pw_context_destroy(context_);
    // The loop's thread needs the lock to finish its turn, so joining it with the lock still held
    // would deadlock.
    PipeWire().pw_thread_loop_unlock(loop_);
    PipeWire().pw_thread_loop_stop(loop_); // joins the loop's thread
    PipeWire().pw_thread_loop_destroy(loop_);
}

bool PipeWireGraph::connect(const char* threadName, std::string* reason) {
    if (!OpenPipeWire(reason)) return false;
    InitPipeWire();
    loop_ = PipeWire().pw_thread_loop_new(threadName, nullptr);
    if (loop_ == nullptr) {
        *reason = "cannot start the PipeWire client";
        return false;
    }
    // Held from before the thread starts, so no event is handled until the listeners are in place;
    // only the waits in roundTrip let go of it. The failure paths below just unlock and leave what
    // was made to the destructor.
    PipeWire().pw_thread_loop_lock(loop_);
    if (PipeWire().pw_thread_loop_start(loop_) < 0) {
        PipeWire().pw_thread_loop_unlock(loop_);
        *reason = "cannot start the PipeWire client's thread";
        return false;
    }
    context_ =
        PipeWire().pw_context_new(PipeWire().pw_thread_loop_get_loop(loop_), ClientProperties(), 0);
    if (context_ != nullptr) core_ = PipeWire().pw_context_connect(context_, ClientProperties(), 0);
    if (core_ == nullptr) {
        *reason = std::string("no PipeWire server answers (") + std::strerror(errno) + ")";
        PipeWire().pw_thread_loop_unlock(loop_);
        return false;
    }
    // Static because the hook keeps a pointer to this table, not a copy; the same goes for the
    // registry's and the metadata's tables.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &PipeWireGraph::OnCoreDone;
        e.error = &PipeWireGraph::OnCoreError;
        return e;
    }();
    pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    static const pw_registry_events registryEvents = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &PipeWireGraph::OnGlobal;
        e.global_remove = &PipeWireGraph::OnGlobalRemove;
        return e;
    }();
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
    // Two round trips: the globals, then the defaults from the metadata they named.
    const bool ok = roundTrip() && roundTrip();
    // When the connection was lost, lost() has already put the cause in *reason; otherwise the
    // wait simply ran out.
    if (!ok && !lost(reason)) *reason = "the PipeWire server did not answer";
    PipeWire().pw_thread_loop_unlock(loop_);
    return ok;
}

// Calls are serialized by the loop's lock, so a relaxed check is enough to keep the first reason.
// The text is written before the release store, which pairs with the acquire in lost(): a reader
// that sees the flag sees the whole text, cut at 255 characters.
void PipeWireGraph::markLost(const char* why) {
    if (lost_.load(std::memory_order_relaxed)) return;
    std::snprintf(lostReason_, sizeof lostReason_, "%s", why);
    lost_.store(true, std::memory_order_release);
}

bool PipeWireGraph::lost(std::string* reason) const {
    if (!lost_.load(std::memory_order_acquire)) return false;
    if (reason) *reason = lostReason_;
    return true;
}

// Waits for the server to answer everything asked so far.
bool PipeWireGraph::roundTrip() {
    // The lock is held here, so the answer cannot be handled before pending_ and done_ are set.
    pending_ = pw_core_sync(core_, PW_ID_CORE, pending_);
    done_ = false;
    const auto deadline = std::chrono::steady_clock::now() + kPipeWireTimeout;
    // The wait drops the lock while it sleeps, up to one second at a time. The deadline is checked
    // only between sleeps, so one begun at 2.9 s can last until 3.9 s.
    while (!done_ && !lost(nullptr) && std::chrono::steady_clock::now() < deadline)
        PipeWire().pw_thread_loop_timed_wait(loop_, 1);
    return done_;
}

void PipeWireGraph::OnCoreDone(void* user, std::uint32_t id, int seq) {
    auto& self = *static_cast<PipeWireGraph*>(user);
    // The number must match, so a late answer to an earlier sync does not end the present wait.
    if (id == PW_ID_CORE && seq == self.pending_) {
        self.done_ = true;
        PipeWire().pw_thread_loop_signal(self.loop_, false);
    }
}

void PipeWireGraph::OnCoreError(void* user, std::uint32_t id, int, int res, const char* message) {
    auto& self = *static_cast<PipeWireGraph*>(user);
    // An error with another id concerns a single object, not the connection.
    if (id != PW_ID_CORE) return;
    // The server went away (or refused us as a whole).
    self.markLost(res == -EPIPE ? "the PipeWire server went away"
                                : (message ? message : "PipeWire error"));
    // Wakes roundTrip, which then sees the loss instead of sleeping on.
    PipeWire().pw_thread_loop_signal(self.loop_, false);
}

void PipeWireGraph::OnGlobal(void* user, std::uint32_t id, std::uint32_t, const char* type,
                             std::uint32_t, const spa_dict* props) {
    auto& self = *static_cast<PipeWireGraph*>(user);
    if (props == nullptr) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const char* out = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
        const char* in = spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE);
        if (out && in)
            self.links_.push_back(Link{id, static_cast<std::uint32_t>(std::atoll(out)),
                                       static_cast<std::uint32_t>(std::atoll(in))});
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        if (mediaClass == nullptr) return;
        const bool isSink = std::strcmp(mediaClass, "Audio/Sink") == 0;
        // The match is exact: a program's own stream, such as Stream/Output/Audio, is left out.
        if (!isSink && std::strcmp(mediaClass, "Audio/Source") != 0) return;
        const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
        self.nodes_.push_back(
            Node{id, name ? name : "", description ? description : (name ? name : ""), isSink});
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && self.metadata_ == nullptr) {
        const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
        if (name == nullptr || std::strcmp(name, "default") != 0) return;
        // Binding makes the server send the properties, which arrive later through OnMetadata;
        // hence the second round trip in connect.
        self.metadata_ = static_cast<pw_metadata*>(
            pw_registry_bind(self.registry_, id, type, PW_VERSION_METADATA, 0));
        static const pw_metadata_events metadataEvents = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = &PipeWireGraph::OnMetadata;
            return e;
        }();
        pw_metadata_add_listener(self.metadata_, &self.metadataListener_, &metadataEvents, &self);
    }
}

void PipeWireGraph::OnGlobalRemove(void* user, std::uint32_t id) {
    auto& self = *static_cast<PipeWireGraph*>(user);
    // The removal of any global lands here, and an id in neither list changes nothing. Links to a
    // removed node stay until their own removal arrives.
    std::erase_if(self.nodes_, [id](const Node& n) { return n.id == id; });
    std::erase_if(self.links_, [id](const Link& l) { return l.id == id; });
}

int PipeWireGraph::OnMetadata(void* user, std::uint32_t, const char* key, const char*,
                              const char* value) {
    auto& self = *static_cast<PipeWireGraph*>(user);
    // A null value means the key was cleared; the last default read is then kept.
    if (key == nullptr || value == nullptr) return 0;
    if (std::strcmp(key, "default.audio.sink") == 0) ReadNodeName(value, &self.defaultSink_);
    if (std::strcmp(key, "default.audio.source") == 0) ReadNodeName(value, &self.defaultSource_);
    return 0;
}

} // namespace bass
