#pragma once

// Owning holders for GLib objects: a GObject reference, a GVariant reference and a GError.

#include <glib-object.h>
#include <utility>

namespace nerox {

template <class T> class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    static Ref take(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own to a borrowed object.
    static Ref share(T* p) { return take(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }

    Ref(const Ref& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_)
            g_object_unref(p_);
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset() { *this = Ref(); }
    friend bool operator==(const Ref& a, const Ref& b) { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

class VariantRef {
public:
    VariantRef() = default;
    // Takes a full reference, or sinks a floating one.
    explicit VariantRef(GVariant* v) : v_(v ? g_variant_take_ref(v) : nullptr) {}
    VariantRef(const VariantRef& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
    VariantRef(VariantRef&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    VariantRef& operator=(VariantRef o) noexcept {
        std::swap(v_, o.v_);
        return *this;
    }
    ~VariantRef() {
        if (v_)
            g_variant_unref(v_);
    }
    GVariant* get() const noexcept { return v_; }
    explicit operator bool() const noexcept { return v_ != nullptr; }

private:
    GVariant* v_ = nullptr;
};

// Collects a GError from a C call: `OutError e; f(..., e.out()); if (e) throw ...`.
class OutError {
public:
    OutError() = default;
    OutError(const OutError&) = delete;
    OutError& operator=(const OutError&) = delete;
    ~OutError() {
        if (e_)
            g_error_free(e_);
    }
    GError** out() noexcept { return &e_; }
    explicit operator bool() const noexcept { return e_ != nullptr; }
    GError* get() const noexcept { return e_; }
    GError* release() noexcept { return std::exchange(e_, nullptr); }

private:
    GError* e_ = nullptr;
};

} // namespace nerox
