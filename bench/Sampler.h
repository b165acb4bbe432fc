#ifndef PELLIX_BENCH_SAMPLER_H
#define PELLIX_BENCH_SAMPLER_H

#include <functional>
#include <string>
#include <vector>

namespace Bench {

// Runs each measurement once to warm up and then a bounded number of times, and keeps every
// figure for the report: the median, with the minimum and maximum around it.
class Sampler {
public:
    struct Row {
        std::string what, system, unit;
        std::vector<double> values;
        double median() const;
        double min() const;
        double max() const;
    };

    // At most `reps` runs after the warm-up, and no new run once `budget` seconds have gone
    // by; one run may take at most `timeout` seconds before its daemons are killed.
    Sampler(unsigned reps, double budget, double timeout);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    // `once` returns the figure of one run. With `warmUp` false every run counts (for
    // measurements whose warm-up happened elsewhere). Throws what `once` throws.
    Row& measure(const std::string& what, const std::string& system, const std::string& unit,
                 const std::function<double()>& once, bool warmUp = true);
    // The same measurement of several systems, their runs taken in turn, so that a noisy
    // neighbour on the host slows every system alike rather than the one measured at the time.
    struct Contender {
        std::string system;
        std::function<double()> once;
    };
    void measureInTurn(const std::string& what, const std::string& unit,
                       const std::vector<Contender>& contenders);
    // Adds one figure to a row, made when it is missing (for figures gathered across runs).
    void add(const std::string& what, const std::string& system, const std::string& unit,
             double value);

    // The median of a row, or a negative number when it was not measured.
    double median(const std::string& what, const std::string& system) const;
    const std::vector<Row>& rows() const { return _rows; }
    unsigned reps() const { return _reps; }

    // Runs `f` under the per-run time limit: when it takes too long, every daemon is killed,
    // which ends the file-system calls it is blocked in.
    void bounded(const std::function<void()>& f);

private:
    Row& row(const std::string& what, const std::string& system, const std::string& unit);

    unsigned _reps;
    double _budget, _timeout;
    std::vector<Row> _rows;
};

} // namespace Bench

#endif
