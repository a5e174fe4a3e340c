#pragma once

// One reading of a trigger/echo ultrasonic sensor on the shared trigger PB0.

#include "main.h"

extern "C" {
// Distance in cm from the echo pulse on GPIOx/GPIO_Pin; 0 when the line, high from an
// earlier trigger, does not fall, or the new echo does not start or does not end, within
// `tiempo` ms each.
float ECOPING_READ(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, uint32_t tiempo);
}
