/*
 * Defines the device language's built-in vector types as plain aggregates, with explicit alignment
 * wherever the device aligns more strictly than the members do. The four-component types and
 * double2 get 16-byte alignment, int2 and float2 get 8. The three-component types and uint2 keep
 * their members' natural alignment. dim3 adds defaulted extents and converts both ways with uint3.
 * The make_ helpers build each type by aggregate initialisation and are constexpr, so they work in
 * constant expressions.
 */
#pragma once
// Built-in vector types of the device language, with the layout and alignment
// the device uses, so records shared with device code keep their size.

struct uint2 { unsigned int x, y; };
// Without alignas, sizeof(uint3) is 12 with 4-byte alignment, unlike the 16-byte four-component
// types below.
struct uint3 { unsigned int x, y, z; };
struct alignas(16) uint4 { unsigned int x, y, z, w; };
struct alignas(8) int2 { int x, y; };
struct int3 { int x, y, z; };
struct alignas(16) int4 { int x, y, z, w; };
struct alignas(8) float2 { float x, y; };
struct float3 { float x, y, z; };
struct alignas(16) float4 { float x, y, z, w; };
struct alignas(16) double2 { double x, y; };

struct dim3 {
    unsigned int x, y, z;
    // Omitted extents default to 1, so dim3(256) is (256,1,1) and dim3() is (1,1,1).
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    // Together with the constructor from uint3, this lets dim3 and uint3 stand in for each other
    // implicitly.
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

inline constexpr uint2 make_uint2(unsigned int x, unsigned int y) { return uint2{x, y}; }
inline constexpr uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }
inline constexpr uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) { return uint4{x, y, z, w}; }
inline constexpr int2 make_int2(int x, int y) { return int2{x, y}; }
inline constexpr int3 make_int3(int x, int y, int z) { return int3{x, y, z}; }
inline constexpr int4 make_int4(int x, int y, int z, int w) { return int4{x, y, z, w}; }
inline constexpr float2 make_float2(float x, float y) { return float2{x, y}; }
inline constexpr float3 make_float3(float x, float y, float z) { return float3{x, y, z}; }
inline constexpr float4 make_float4(float x, float y, float z, float w) { return float4{x, y, z, w}; }
inline constexpr double2 make_double2(double x, double y) { return double2{x, y}; }
