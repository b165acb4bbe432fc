#ifndef PELLIX_PELLIX_AUTO_ARRAY_H
#define PELLIX_PELLIX_AUTO_ARRAY_H

#include <memory>

namespace Pellix {

// Owner of an array made with new[], for buffers handed between layers.
template <class T> class auto_array {
public:
    auto_array() = default;
    explicit auto_array(T* p) : _p(p) {}

    T* get() const { return _p.get(); }
    T* release() { return _p.release(); }
    void reset(T* p = nullptr) {
        if (p != _p.get())
            _p.reset(p);
    }
    T& operator[](size_t i) const { return _p[i]; }

private:
    std::unique_ptr<T[]> _p;
};

} // namespace Pellix

#endif
