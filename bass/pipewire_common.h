// What our two PipeWire clients share (the output's, device_pipewire.cpp, and the
// recording's, capture_pipewire.cpp): the connection, and the graph's audio nodes, links and
// defaults as the registry and the "default" metadata tell them.
//
// Threads: the listeners run on the loop's thread and keep the lists, so they are read with
// the loop locked; lost() from any thread.
#pragma once

#include "pipewire_library.h"

#include <pipewire/extensions/metadata.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bass {

inline constexpr const char* kPipeWireAppId = "io.github.klavetta.Klavetta"; // as PulseAudio's
// How long any one wait on the server may take (a PulseAudio server is given as long).
inline constexpr auto kPipeWireTimeout = std::chrono::seconds(3);

// Makes a stream named `name` on the core (props are taken), sends its events to `user`
// through `listener`, and connects it for 16-bit stereo at rateHz (what both clients take and
// give); false when PipeWire refuses either. *stream is set whenever the stream was made, for
// its owner to destroy. With the loop locked.
bool OpenS16StereoStream(pw_core* core, const char* name, pw_properties* props,
                         const pw_stream_events* events, spa_hook* listener, void* user,
                         pw_direction direction, std::uint32_t rateHz, pw_stream_flags flags,
                         pw_stream** stream);

class PipeWireGraph {
public:
    struct Node {
        std::uint32_t id;
        std::string name;        // node.name, the server's own
        std::string description; // as a user reads it
        bool isSink;             // Audio/Sink; else Audio/Source
    };
    struct Link {
        std::uint32_t id;
        std::uint32_t outNode;
        std::uint32_t inNode;
    };

    PipeWireGraph() = default;
    // Disconnects and joins the loop's thread. The owner destroys its streams first, with the
    // loop locked.
    ~PipeWireGraph();
    PipeWireGraph(const PipeWireGraph&) = delete;
    PipeWireGraph& operator=(const PipeWireGraph&) = delete;

    // Starts the loop (its thread named threadName), connects, and learns the nodes, links and
    // defaults; false with *reason when no server answers. The opening thread.
    bool connect(const char* threadName, std::string* reason);

    pw_thread_loop* loop() const { return loop_; } // null until connect
    pw_core* core() const { return core_; }

    // With the loop locked.
    const std::vector<Node>& nodes() const { return nodes_; }
    const std::vector<Link>& links() const { return links_; }
    const std::string& defaultSink() const { return defaultSink_; }
    const std::string& defaultSource() const { return defaultSource_; }

    // The server or a stream of the owner's is gone: the first reason stays. The loop's
    // thread, or the opening thread with the loop locked.
    void markLost(const char* why);
    // Any thread.
    bool lost(std::string* reason) const;

private:
    bool roundTrip(); // with the loop locked
    static void OnCoreDone(void* user, std::uint32_t id, int seq);
    static void OnCoreError(void* user, std::uint32_t id, int, int res, const char* message);
    static void OnGlobal(void* user, std::uint32_t id, std::uint32_t, const char* type,
                         std::uint32_t, const spa_dict* props);
    static void OnGlobalRemove(void* user, std::uint32_t id);
    static int OnMetadata(void* user, std::uint32_t, const char* key, const char*,
                          const char* value);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    pw_metadata* metadata_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    spa_hook metadataListener_{};
    int pending_ = 0;
    bool done_ = false;
    std::vector<Node> nodes_;
    std::vector<Link> links_;
    std::string defaultSink_;
    std::string defaultSource_;
    std::atomic<bool> lost_{false};
    char lostReason_[256] = {}; // written once, before lost_ is set
};

} // namespace bass
