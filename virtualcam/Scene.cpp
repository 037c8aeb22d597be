#include "Scene.h"

#include "CameraModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace virtualcam {

namespace {

struct Vec3 {
  double x, y, z;
};

inline double dot(const Vec3& a, const Vec3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

struct Colour {
  double r, g, b;
};

struct Shape {
  enum class Kind { Sphere, Box };
  Kind kind;
  Vec3 centre;
  Vec3 half;  // a box's half extents; a sphere's radius in every component
  Colour colour;
};

struct WallPatch {
  double x0, x1, y0, y1;
};

constexpr double kFloorY = -1.2;  // the cameras are 1.2 m above the floor
constexpr double kBackWallZ = 9.0;
constexpr double kFarWallZ = 13.0;  // seen through the doorway, beyond the sensor's range
constexpr WallPatch kDoorway{1.0, 2.2, kFloorY, 1.0};
constexpr WallPatch kAbsorbingPanel{-2.4, -1.0, 0.1, 1.3};
constexpr double kTileSize = 0.6;
// Below this cosine between the surface normal and the ray, an object's edge
// scatters the pattern away and gives no reading.
constexpr double kGrazingCosine = 0.15;
constexpr XnUInt32 kSlidePeriodFrames = 300;
constexpr double kSlideAmplitude = 1.6;
// Light from the upper left, behind the camera (unit vector).
constexpr Vec3 kLight{-0.48, 0.70, -0.53};

constexpr std::size_t kShapeCount = 6;
constexpr std::size_t kMovingShape = 3;
using ShapeSet = std::array<Shape, kShapeCount>;

ShapeSet shapesAt(XnUInt32 frameId) {
  constexpr double kTwoPi = 6.283185307179586;
  const double phase =
      kTwoPi * static_cast<double>(frameId % kSlidePeriodFrames) / static_cast<double>(kSlidePeriodFrames);
  using K = Shape::Kind;
  return {{
      {K::Sphere, {0.22, -0.10, 0.65}, {0.12, 0.12, 0.12}, {220, 40, 35}},   // near, red
      {K::Sphere, {-0.90, -0.75, 2.40}, {0.45, 0.45, 0.45}, {50, 180, 70}},  // green, on the floor
      {K::Box, {-0.20, -0.85, 4.00}, {0.35, 0.35, 0.35}, {40, 80, 210}},     // blue cube
      {K::Sphere,
       {kSlideAmplitude * std::sin(phase), -0.80, 5.50},
       {0.40, 0.40, 0.40},
       {235, 205, 40}},                                                       // yellow, sliding
      {K::Box, {2.60, -0.20, 7.00}, {0.30, 1.00, 0.30}, {200, 60, 190}},      // magenta column
      {K::Sphere, {-3.00, -0.60, 8.00}, {0.60, 0.60, 0.60}, {40, 200, 210}},  // cyan, far
  }};
}

// What a pixel sees: a room surface or a shape (an index into the albedos),
// flagged where the sensor gets no return.
enum Surface : std::uint8_t { kFloorLight, kFloorDark, kWall, kPanel, kCorridorEnd, kFirstShape };
constexpr std::uint8_t kNoReturn = 0x80;

constexpr std::array<Colour, kFirstShape> kRoomColours{{
    {170, 160, 140},  // floor, light tiles
    {95, 88, 78},     // floor, dark tiles
    {225, 215, 195},  // wall
    {18, 18, 22},     // absorbing panel
    {150, 190, 230},  // corridor end
}};

// The nearest surface of every pixel of one row.
struct RowSamples {
  std::array<double, kWidth> z;  // metres along the camera's Z axis
  std::array<std::uint8_t, kWidth> surface;
  std::array<float, kWidth> shade;  // lighting and distance falloff, within [0, 1]
};

double shadeFor(double diffuse, double z) {
  return (0.45 + 0.55 * std::max(0.0, diffuse)) / (1.0 + 0.012 * z);
}

int floorToInt(double value) {
  const int truncated = static_cast<int>(value);
  return truncated - (value < truncated ? 1 : 0);
}

// The column of a ray direction, clamped first so that no cast overflows.
int columnFor(double dx, double focalLength) {
  return static_cast<int>(std::clamp(kCentreU + focalLength * dx, -2.0, 2.0 * kWidth));
}

PixelWindow intersection(const PixelWindow& a, const PixelWindow& b) {
  return {std::max(a.u0, b.u0), std::min(a.u1, b.u1), std::max(a.v0, b.v0), std::min(a.v1, b.v1)};
}

PixelWindow unionOf(const PixelWindow& a, const PixelWindow& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.u0, b.u0), std::max(a.u1, b.u1), std::min(a.v0, b.v0), std::max(a.v1, b.v1)};
}

constexpr PixelWindow kFullFrame{0, static_cast<int>(kWidth) - 1, 0, static_cast<int>(kHeight) - 1};

// The pixels a shape can cover, from the corners of its bounding box.
PixelWindow boundsOf(const Shape& shape, const ViewPoint& view) {
  const double xs[2] = {shape.centre.x - shape.half.x - view.offsetX,
                        shape.centre.x + shape.half.x - view.offsetX};
  const double ys[2] = {shape.centre.y - shape.half.y, shape.centre.y + shape.half.y};
  const double zs[2] = {shape.centre.z - shape.half.z, shape.centre.z + shape.half.z};
  double uMin = std::numeric_limits<double>::infinity(), uMax = -uMin;
  double vMin = uMin, vMax = -uMin;
  for (double z : zs) {
    for (double x : xs) {
      const double u = kCentreU + view.focalLength * x / z;
      uMin = std::min(uMin, u);
      uMax = std::max(uMax, u);
    }
    for (double y : ys) {
      const double v = kCentreV - view.focalLength * y / z;
      vMin = std::min(vMin, v);
      vMax = std::max(vMax, v);
    }
  }
  // Clamp in floating point first: a huge projection must not overflow int.
  auto toPixel = [](double value) { return static_cast<int>(std::clamp(value, -2.0, 2.0 * kWidth)); };
  const PixelWindow bounds{toPixel(std::floor(uMin) - 1), toPixel(std::ceil(uMax) + 1),
                           toPixel(std::floor(vMin) - 1), toPixel(std::ceil(vMax) + 1)};
  return intersection(bounds, kFullFrame);
}

// Floor, back wall with its panel, and the corridor end behind the doorway,
// for the window's columns.
void castRoom(const ViewPoint& view, double dy, const PixelWindow& window, RowSamples& row) {
  const auto wallShade = static_cast<float>(shadeFor(-kLight.z, kBackWallZ));
  for (int u = window.u0; u <= window.u1; ++u) {
    row.z[u] = kBackWallZ;
    row.surface[u] = kWall;
    row.shade[u] = wallShade;
  }

  // A patch of the wall covers the columns whose rays meet the wall in it.
  auto patchColumns = [&](const WallPatch& patch, int& first, int& last) {
    const double wallY = dy * kBackWallZ;
    if (wallY < patch.y0 || wallY > patch.y1) return false;
    const double scale = view.focalLength / kBackWallZ;
    first = std::max(window.u0, static_cast<int>(std::ceil(kCentreU + scale * (patch.x0 - view.offsetX))));
    last = std::min(window.u1, static_cast<int>(std::floor(kCentreU + scale * (patch.x1 - view.offsetX))));
    return first <= last;
  };
  int first = 0, last = -1;
  if (patchColumns(kDoorway, first, last)) {
    const auto shade = static_cast<float>(shadeFor(-kLight.z, kFarWallZ));
    for (int u = first; u <= last; ++u) {
      row.z[u] = kFarWallZ;
      row.surface[u] = kCorridorEnd;
      row.shade[u] = shade;
    }
  }
  if (patchColumns(kAbsorbingPanel, first, last))
    for (int u = first; u <= last; ++u) row.surface[u] = kPanel | kNoReturn;

  if (dy >= 0.0) return;
  const double floorZ = kFloorY / dy;
  const auto floorShade = static_cast<float>(shadeFor(kLight.y, floorZ));
  constexpr double kInverseTile = 1.0 / kTileSize;
  const int tileRow = floorToInt(floorZ * kInverseTile);
  const double floorXPerColumn = floorZ / view.focalLength;
  for (int u = window.u0; u <= window.u1; ++u) {
    if (floorZ >= row.z[u]) continue;
    const double floorX = view.offsetX + (u - kCentreU) * floorXPerColumn;
    row.z[u] = floorZ;
    row.surface[u] = ((floorToInt(floorX * kInverseTile) + tileRow) & 1) ? kFloorDark : kFloorLight;
    row.shade[u] = floorShade;
  }
}

void store(RowSamples& row, int u, double t, std::uint8_t surface, bool returns, double diffuse) {
  row.z[u] = t;
  row.surface[u] = returns ? surface : static_cast<std::uint8_t>(surface | kNoReturn);
  row.shade[u] = static_cast<float>(shadeFor(diffuse, t));
}

// Rays are (dx, dy, 1) from (offsetX, 0, 0), so the ray parameter is the
// depth. Within a row the rays that meet the sphere form one run of columns,
// between the roots of the discriminant as a quadratic in dx.
void castSphere(const Shape& sphere, std::uint8_t surface, const PixelWindow& columns, const ViewPoint& view,
                double dy, RowSamples& row) {
  const double radius = sphere.half.x;
  const Vec3 toOrigin{view.offsetX - sphere.centre.x, -sphere.centre.y, -sphere.centre.z};
  const double c = dot(toOrigin, toOrigin) - radius * radius;
  const double k = dy * toOrigin.y + toOrigin.z;  // b = dx * toOrigin.x + k
  const double m = dy * dy + 1.0;                 // a = dx * dx + m
  const double quadA = toOrigin.x * toOrigin.x - c;
  const double quadB = 2.0 * toOrigin.x * k;
  const double quadC = k * k - m * c;
  int first = columns.u0, last = columns.u1;
  if (quadA < 0.0) {  // the sphere lies wholly in front of the camera
    const double rootsDiscriminant = quadB * quadB - 4.0 * quadA * quadC;
    if (rootsDiscriminant < 0.0) return;
    const double root = std::sqrt(rootsDiscriminant);
    first = std::max(first, columnFor((-quadB + root) / (2.0 * quadA), view.focalLength) - 1);
    last = std::min(last, columnFor((-quadB - root) / (2.0 * quadA), view.focalLength) + 1);
  }
  const double inverseFocal = 1.0 / view.focalLength;
  const double inverseRadius = 1.0 / radius;
  const double grazingLimit = kGrazingCosine * kGrazingCosine * radius * radius;
  for (int u = first; u <= last; ++u) {
    const double dx = (u - kCentreU) * inverseFocal;
    const double a = dx * dx + m;
    const double b = dx * toOrigin.x + k;
    const double discriminant = b * b - a * c;
    if (discriminant < 0.0) continue;
    const double t = (-b - std::sqrt(discriminant)) / a;
    if (t <= 0.0 || t >= row.z[u]) continue;
    // The cosine between normal and ray is sqrt(discriminant) / (radius * |dir|).
    const bool returns = discriminant >= grazingLimit * a;
    const Vec3 normal{(toOrigin.x + t * dx) * inverseRadius, (toOrigin.y + t * dy) * inverseRadius,
                      (toOrigin.z + t) * inverseRadius};
    store(row, u, t, surface, returns, dot(normal, kLight));
  }
}

// Slab test; the Y and Z slabs are the same for the whole row.
void castBox(const Shape& box, std::uint8_t surface, const PixelWindow& columns, const ViewPoint& view,
             double dy, RowSamples& row) {
  double tNear = box.centre.z - box.half.z;
  double tFar = box.centre.z + box.half.z;
  Vec3 entryNormal{0.0, 0.0, -1.0};
  const double yLow = box.centre.y - box.half.y, yHigh = box.centre.y + box.half.y;
  if (dy == 0.0) {
    if (yLow > 0.0 || yHigh < 0.0) return;
  } else {
    const double t0 = std::min(yLow / dy, yHigh / dy), t1 = std::max(yLow / dy, yHigh / dy);
    if (t0 > tNear) {
      tNear = t0;
      entryNormal = {0.0, dy > 0.0 ? -1.0 : 1.0, 0.0};
    }
    tFar = std::min(tFar, t1);
  }
  if (tNear > tFar) return;

  const double inverseFocal = 1.0 / view.focalLength;
  const double xLow = box.centre.x - box.half.x - view.offsetX;
  const double xHigh = box.centre.x + box.half.x - view.offsetX;
  for (int u = columns.u0; u <= columns.u1; ++u) {
    const double dx = (u - kCentreU) * inverseFocal;
    double t = tNear, far = tFar;
    Vec3 normal = entryNormal;
    if (dx == 0.0) {
      if (xLow > 0.0 || xHigh < 0.0) continue;
    } else {
      const double t0 = std::min(xLow / dx, xHigh / dx), t1 = std::max(xLow / dx, xHigh / dx);
      if (t0 > t) {
        t = t0;
        normal = {dx > 0.0 ? -1.0 : 1.0, 0.0, 0.0};
      }
      far = std::min(far, t1);
    }
    if (t > far || t <= 0.0 || t >= row.z[u]) continue;
    const double cosine = -dot(normal, Vec3{dx, dy, 1.0}) / std::sqrt(dx * dx + dy * dy + 1.0);
    store(row, u, t, surface, cosine >= kGrazingCosine, dot(normal, kLight));
  }
}

// Calls onRow(v, samples) for every row of the window, with the window's
// columns of the samples filled in.
template <class RowFunction>
void castWindow(const ShapeSet& shapes, const ViewPoint& view, const PixelWindow& window,
                RowFunction&& onRow) {
  std::array<PixelWindow, kShapeCount> clipped;
  for (std::size_t i = 0; i < kShapeCount; ++i) clipped[i] = intersection(boundsOf(shapes[i], view), window);

  const double inverseFocal = 1.0 / view.focalLength;
  RowSamples row;
  for (int v = window.v0; v <= window.v1; ++v) {
    const double dy = (kCentreV - v) * inverseFocal;
    castRoom(view, dy, window, row);
    for (std::size_t i = 0; i < kShapeCount; ++i) {
      if (clipped[i].empty() || v < clipped[i].v0 || v > clipped[i].v1) continue;
      const auto surface = static_cast<std::uint8_t>(kFirstShape + i);
      if (shapes[i].kind == Shape::Kind::Sphere)
        castSphere(shapes[i], surface, clipped[i], view, dy, row);
      else
        castBox(shapes[i], surface, clipped[i], view, dy, row);
    }
    onRow(v, row);
  }
}

// Albedos are at most 255 and shades within [0, 1]: no clamping needed.
XnUInt8 toByte(float value) {
  return static_cast<XnUInt8>(value + 0.5f);
}

}  // namespace

PixelWindow SceneRenderer::windowToCast(XnUInt32 frameId, const ViewPoint& view, XnDepthPixel maxDepth) {
  const PixelWindow moving = boundsOf(shapesAt(frameId)[kMovingShape], view);
  const bool sameView = valid_ && view.focalLength == lastView_.focalLength &&
                        view.offsetX == lastView_.offsetX && maxDepth == lastMaxDepth_;
  const PixelWindow window = sameView ? unionOf(lastMovingBounds_, moving) : kFullFrame;
  valid_ = true;
  lastView_ = view;
  lastMaxDepth_ = maxDepth;
  lastMovingBounds_ = moving;
  return window;
}

void SceneRenderer::renderColour(XnUInt32 frameId, const ViewPoint& view, XnRGB24Pixel* out) {
  const PixelWindow window = windowToCast(frameId, view, 0);
  if (window.empty()) return;
  const ShapeSet shapes = shapesAt(frameId);
  std::array<std::array<float, 3>, kFirstShape + kShapeCount> albedo;
  auto setAlbedo = [&](std::size_t surface, const Colour& colour) {
    albedo[surface] = {static_cast<float>(colour.r), static_cast<float>(colour.g),
                       static_cast<float>(colour.b)};
  };
  for (std::size_t i = 0; i < kFirstShape; ++i) setAlbedo(i, kRoomColours[i]);
  for (std::size_t i = 0; i < kShapeCount; ++i) setAlbedo(kFirstShape + i, shapes[i].colour);

  castWindow(shapes, view, window, [&](int v, const RowSamples& row) {
    XnRGB24Pixel* pixel = out + static_cast<std::size_t>(v) * kWidth + window.u0;
    for (int u = window.u0; u <= window.u1; ++u, ++pixel) {
      const std::array<float, 3>& colour = albedo[row.surface[u] & ~kNoReturn];
      const float shade = row.shade[u];
      *pixel = XnRGB24Pixel{toByte(colour[0] * shade), toByte(colour[1] * shade), toByte(colour[2] * shade)};
    }
  });
}

void SceneRenderer::renderDepth(XnUInt32 frameId, const ViewPoint& view, XnDepthPixel maxDepth,
                                XnDepthPixel* out) {
  const PixelWindow window = windowToCast(frameId, view, maxDepth);
  if (window.empty()) return;
  castWindow(shapesAt(frameId), view, window, [&](int v, const RowSamples& row) {
    XnDepthPixel* pixel = out + static_cast<std::size_t>(v) * kWidth + window.u0;
    for (int u = window.u0; u <= window.u1; ++u, ++pixel) {
      // Depths are positive and below the far wall's: truncation rounds.
      const int millimetres = static_cast<int>(row.z[u] * 1000.0 + 0.5);
      const bool readable =
          (row.surface[u] & kNoReturn) == 0 && millimetres >= kMinReadableDepthMm && millimetres <= maxDepth;
      *pixel = readable ? static_cast<XnDepthPixel>(millimetres) : 0;
    }
  });
}

}  // namespace virtualcam
