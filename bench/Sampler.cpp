/*
 * Runs callbacks under a time limit and keeps the figures they return in rows. Both measuring
 * loops send their runs through bounded(), which arms a process-wide watchdog thread, calls the
 * function and disarms it; an overrun becomes an exception. The process has a single deadline, so
 * bounded() calls must not nest or overlap.
 */
#include "bench/Sampler.h"

#include "bench/Mount.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Bench {

namespace {

// One watchdog for the process: a run arms it with a deadline and disarms it when done.
class Watchdog {
public:
    // The thread starts here, so _thread is declared last: the mutex, condition and flags loop()
    // uses must exist first.
    Watchdog() : _thread([this] { loop(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(_mutex);
            _quit = true;
        }
        _wake.notify_all();
        _thread.join();
    }
    void arm(double seconds) {
        std::lock_guard<std::mutex> l(_mutex);
        _deadline = now() + seconds;
        _fired = false;
    }
    bool disarm() {
        std::lock_guard<std::mutex> l(_mutex);
        _deadline = 0;
        return _fired;
    }

private:
    void loop() {
        std::unique_lock<std::mutex> l(_mutex);
        while (!_quit) {
            // arm() sends no wake-up, so an overrun is noticed by polling, up to about 50 ms late.
            _wake.wait_for(l, std::chrono::milliseconds(50));
            if (_deadline > 0 && now() > _deadline) {
                // Clearing the deadline makes it fire once per arm(). The mutex stays held during
                // the kill, so a concurrent disarm() waits and then sees the flag.
                _fired = true;
                _deadline = 0;
                Mount::killAll();
            }
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    double _deadline = 0;
    bool _fired = false, _quit = false;
    std::thread _thread;
};

Watchdog& watchdog() {
    static Watchdog w;
    return w;
}

std::vector<double> sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

double Sampler::Row::median() const {
    if (values.empty())
        return -1;
    std::vector<double> v = sorted(values);
    size_t n = v.size();
    // {1, 3, 4, 10} gives (3 + 4) / 2 = 3.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Sampler::Row::min() const {
    return values.empty() ? -1 : *std::min_element(values.begin(), values.end());
}

double Sampler::Row::max() const {
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

Sampler::Sampler(unsigned reps, double budget, double timeout)
    : _reps(reps), _budget(budget), _timeout(timeout) {
    watchdog();
}

Sampler::~Sampler() = default;

void Sampler::bounded(const std::function<void()>& f) {
    watchdog().arm(_timeout);
    try {
        f();
    } catch (...) {
        // After a kill, the timeout message replaces whatever error f() ended with.
        if (watchdog().disarm())
            throw std::runtime_error("took longer than " + std::to_string(_timeout) +
                                     " s; its daemon was killed");
        throw;
    }
    if (watchdog().disarm())
        throw std::runtime_error("took longer than " + std::to_string(_timeout) + " s");
}

Sampler::Row& Sampler::row(const std::string& what, const std::string& system,
                           const std::string& unit) {
    // The unit is not part of the key. The returned reference lasts only until another row is
    // added, as _rows may reallocate.
    for (Row& r : _rows)
        if (r.what == what && r.system == system)
            return r;
    _rows.push_back(Row{what, system, unit, {}});
    return _rows.back();
}

Sampler::Row& Sampler::measure(const std::string& what, const std::string& system,
                               const std::string& unit, const std::function<double()>& once,
                               bool warmUp) {
    double value = 0;
    if (warmUp)
        bounded([&] { value = once(); });
    double start = now();
    std::vector<double> values;
    // The first run ignores the budget, so even a zero budget yields a figure when _reps is at
    // least 1.
    for (unsigned i = 0; i < _reps && (i == 0 || now() - start < _budget); ++i) {
        bounded([&] { value = once(); });
        values.push_back(value);
    }
    // Looked up only after the runs, so one that throws leaves no partial figures behind.
    Row& r = row(what, system, unit);
    r.values.insert(r.values.end(), values.begin(), values.end());
    return r;
}

void Sampler::measureInTurn(const std::string& what, const std::string& unit,
                            const std::vector<Contender>& contenders) {
    double value = 0;
    for (const Contender& c : contenders)
        bounded([&] { value = c.once(); });
    double start = now();
    // The budget is checked once per round, so a slow contender cannot cost a later one its turn.
    // Figures are stored at once and stay if a later run throws.
    for (unsigned i = 0; i < _reps && (i == 0 || now() - start < _budget); ++i)
        for (const Contender& c : contenders) {
            bounded([&] { value = c.once(); });
            row(what, c.system, unit).values.push_back(value);
        }
}

void Sampler::add(const std::string& what, const std::string& system, const std::string& unit,
                  double value) {
    row(what, system, unit).values.push_back(value);
}

double Sampler::median(const std::string& what, const std::string& system) const {
    for (const Row& r : _rows)
        if (r.what == what && r.system == system)
            return r.median();
    return -1;
}

} // namespace Bench
