// The client libraries the library opens at run time rather than link: SDL2, libpulse,
// libpipewire and libdbus, with the libraries they link in turn (about 30), took some 3 ms to
// load before main(), all of it before the window could show. Each is opened on its first
// use, by a control thread, and kept for the life of the process.
//
// Every one has the same shape: a table of its functions (a struct of pointers, each of the
// function's own type under its name) that says its soname and its name in a reason and can
// visit its members; OpenLibrary<Table> opens it once, Functions<Table> reads it.
#pragma once

#include <atomic>
#include <string>
#include <type_traits>

// One member of a library's table: a pointer of the function's own type, under its name.
#define KLAVETTA_RUNTIME_MEMBER(name) decltype(&::name) name = nullptr;
// One step of a table's forEach: the member and the symbol's name.
#define KLAVETTA_RUNTIME_VISIT(name) visit(name, #name);
// A table's members and its forEach, from its X-macro list of functions.
#define KLAVETTA_RUNTIME_TABLE(FUNCTIONS)                                                          \
    FUNCTIONS(KLAVETTA_RUNTIME_MEMBER)                                                             \
    template <class Visit> void forEach(Visit visit) {                                             \
        FUNCTIONS(KLAVETTA_RUNTIME_VISIT)                                                          \
    }

namespace bass {

// The library, or nullptr with why in *failure. Threads: control.
void* OpenRuntimeLibrary(const char* soname, std::string* failure);
// A function of it, or nullptr with why in *failure (the first missing one is kept).
void* FindRuntimeSymbol(void* library, const char* soname, const char* name, std::string* failure);

namespace detail {

// A library's table, filled once; failure stays empty when every function was found.
template <class Table> struct Loaded {
    Table functions;
    std::string failure;
};

template <class Table> Loaded<Table> Load() {
    Loaded<Table> loaded;
    if (void* library = OpenRuntimeLibrary(Table::kSoname, &loaded.failure)) {
        loaded.functions.forEach([&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                FindRuntimeSymbol(library, Table::kSoname, name, &loaded.failure));
        });
    }
    return loaded;
}

template <class Table> inline std::atomic<const Table*> gOpened{nullptr};

} // namespace detail

// Opens the library on the first call (the later ones only say what the first found); false
// with why in *reason (may be null). Every entry point of a client calls it before any other
// of its calls. Threads: any but the real-time ones (the first call loads a library).
template <class Table> bool OpenLibrary(std::string* reason) {
    static const detail::Loaded<Table> loaded = detail::Load<Table>();
    if (!loaded.failure.empty()) {
        if (reason)
            *reason = std::string(Table::kName) + " could not be loaded (" + loaded.failure + ")";
        return false;
    }
    detail::gOpened<Table>.store(&loaded.functions, std::memory_order_release);
    return true;
}

// Its functions, once OpenLibrary has succeeded. Threads: any, the real-time ones included.
template <class Table> const Table& Functions() {
    static_assert(std::atomic<const Table*>::is_always_lock_free);
    return *detail::gOpened<Table>.load(std::memory_order_acquire);
}

} // namespace bass
