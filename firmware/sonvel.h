#pragma once
// The application: measures the distance with the ultrasonic sensor on port B
// (trigger PB4, echo PB5) about nine times a second and prints it in whole
// centimetres on the console, UART1 at 9600 baud 8N1 (TX on PB1).

// Entry of the application, called once by the start routine; never returns.
int main();

// Opens the console on UART1 (PB0 RX, PB1 TX), 9600 baud 8N1, clocked from the
// 16 MHz PIOSC so the baud rate does not depend on the system clock.
void InitConsole();
