// The station table of the simulated tuner: ensembles with their frequency
// and label, services with ids, labels, programme types and quality; the
// canned band it starts with and the JSON form of a table (file and control
// socket). Plain values; the device model guards its copy.
#pragma once

#include <string>
#include <vector>

namespace dabsim {

struct Service {
    unsigned int sid = 0;
    std::string label;      // up to 16 characters, padded with blanks on the wire
    std::string shortLabel; // up to 8
    unsigned int genre = 0; // programme-type number
    unsigned int genre2 = 0;
    std::vector<unsigned int> quality = {80, 75, 99};
    std::string text; // dynamic label, sent as metadata when not empty
};

struct Ensemble {
    unsigned int id = 0;        // 16-bit ensemble id
    unsigned int ecc = 0;       // extended country code
    unsigned int frequency = 0; // kHz
    std::string label;
    std::vector<Service> services;
};

using Band = std::vector<Ensemble>;

// Two ensembles of four services each.
Band cannedBand();

// {"ensembles":[{"id","ecc","frequency","label","services":[{"sid","label","short","genre","genre2","quality","text"}]}]}
// Missing members keep their defaults; an unknown member fails the read.
bool parseBand(const std::string& text, Band& band, std::string& error);

// The id 0 of a station selector: the ensemble id above the country code.
inline unsigned int ensembleWord(const Ensemble& e)
{
    return (e.id << 16) | (e.ecc & 0xFFu);
}

} // namespace dabsim
