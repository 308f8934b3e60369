#pragma once
// Test rasters written with GDAL into a per-test temporary directory.
#include <cpl_string.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

struct TiffSpec {
  int width = 64;
  int height = 32;
  int bands = 1;
  GDALDataType type = GDT_Float32;
  std::vector<std::string> options;  // NAME=VALUE creation options
  bool georeferenced = true;
  double geotransform[6] = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
  std::string srs = "EPSG:32633";  // empty: no coordinate reference system
};

// The refusal of `text` as a target CRS: "Invalid target CRS: " + text, then
// ": " + what GDAL itself reports when it cannot parse the text with file and
// network access refused (nothing when it says nothing).
inline std::string target_crs_refusal(const std::string& text) {
  OGRSpatialReference srs;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
  srs.SetFromUserInput(text.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS);
  const std::string gdal = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
  return "Invalid target CRS: " + text + (gdal.empty() ? "" : ": " + gdal);
}

inline std::string wkt_of(const std::string& user_text) {
  OGRSpatialReference srs;
  srs.SetFromUserInput(user_text.c_str());
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  std::string text = wkt ? wkt : "";
  CPLFree(wkt);
  return text;
}

inline void write_tiff(const std::string& path, const TiffSpec& layout) {
  GDALAllRegister();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  char** options = nullptr;
  for (const std::string& o : layout.options) options = CSLAddString(options, o.c_str());
  GDALDataset* ds =
      driver->Create(path.c_str(), layout.width, layout.height, layout.bands, layout.type, options);
  CSLDestroy(options);
  ASSERT_NE(ds, nullptr) << path;
  if (layout.georeferenced) {
    double gt[6];
    std::copy(layout.geotransform, layout.geotransform + 6, gt);
    ds->SetGeoTransform(gt);
    if (!layout.srs.empty()) ds->SetProjection(wkt_of(layout.srs).c_str());
  }
  std::vector<float> zeros(size_t(layout.width) * layout.height, 1.0f);
  for (int b = 1; b <= layout.bands; ++b) {
    ASSERT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, layout.width, layout.height,
                                              zeros.data(), layout.width, layout.height, GDT_Float32,
                                              0, 0),
              CE_None);
  }
  GDALClose(ds);
}

// A fresh directory per test, removed with everything in it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GDALAllRegister();
    std::string pattern = (std::filesystem::temp_directory_path() / "gv_pipeline_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string tiff(const std::string& name, const TiffSpec& layout = TiffSpec()) {
    const std::string path = file(name);
    write_tiff(path, layout);
    return path;
  }

  std::string dir_;
};

// Runs `call`, expecting a std::runtime_error whose text is exactly `message`.
template <typename Call>
void expect_runtime_error(Call&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what() << "; expected: " << message;
  }
}

// GDAL's own words for a text its GeoJSON reader refuses: ": " + message, or
// "." when it says nothing.
inline std::string gdal_geojson_reason(const std::string& text) {
  CPLErrorReset();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  OGRGeometry* geometry = OGRGeometryFactory::createFromGeoJson(text.c_str());
  const std::string message = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
  CPLErrorReset();
  if (geometry) OGRGeometryFactory::destroyGeometry(geometry);
  return message.empty() ? "." : ": " + message;
}

// Counts every GDAL message that reaches the process-wide handler.
struct ProcessWideMessages {
  static int& count() {
    static int n = 0;
    return n;
  }
  static void CPL_STDCALL record(CPLErr, CPLErrorNum, const char*) { ++count(); }
  CPLErrorHandler previous;
  ProcessWideMessages() : previous(CPLSetErrorHandler(&record)) { count() = 0; }
  ~ProcessWideMessages() { CPLSetErrorHandler(previous); }
};
