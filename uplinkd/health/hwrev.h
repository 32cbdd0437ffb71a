// The Modem board's hardware revision id, from the voltage on ADC channel 1.
#pragma once

#include <cstdint>

// Reads the id (1..15) into *id: 0; 1 with id 0 when the ADC cannot be read;
// 902 without an output.
int getHwRevId(std::uint8_t* id);

// The id of an ADC reading in millivolts (0 for a negative reading).
std::uint8_t hwRevIdOfReading(int millivolts);
