#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  # a linker several times faster than the default one on large test programs
  lld
  # libraries
  libfmt-dev nlohmann-json3-dev libasio-dev libssl-dev libnghttp2-dev libzstd-dev
  libprotobuf-dev protobuf-compiler
  # the protoc plugin that writes the typed message encoders (cmake/protoc-gen-encoders.py)
  python3-protobuf
  libglib2.0-dev gsettings-desktop-schemas
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev openssl curl
  # test peers: an independent gRPC stack and an HTTP/2 peer in Python
  libgrpc++-dev protobuf-compiler-grpc python3-grpcio python3-h2 python3-zstandard
  # a second independent gRPC server: grpc-go, built from Debian's Go sources
  golang-go golang-google-grpc-dev golang-google-protobuf-dev
  # proxies for the connection tests (socat puts TLS in front of an https proxy)
  tinyproxy microsocks dante-server socat
  # the program: window shell, credential store, embedded front end, projection data
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libbrotli-dev libgdal-dev libsqlite3-dev libproj-dev proj-data libzip-dev
  # geometry model: the data-parallel pool
  libtbb-dev
  # the EPC package reader's XML; lxml and xmllint build and check its test packages
  libpugixml-dev python3-lxml libxml2-utils
  # independent checks of the geometry model (run with /usr/bin/python3)
  python3-numpy python3-pyproj
  # Unicode character classes of the file-name helpers; GEOS through Python for the clipping checks
  libicu-dev python3-shapely
  # GDAL through Python reads back the GIS writers' Shapefiles and GeoPackages
  python3-gdal
  # the Shapefile and GeoPackage readers: date texts; pyshp writes and reads
  # their test files, ogr2ogr is their benchmarks' command-line peer
  libhowardhinnant-date-dev python3-pyshp gdal-bin
  # tifffile reads back the GeoTIFF writer's sections
  python3-tifffile
  # a peer of the k-d tree build in its benchmark
  libnanoflann-dev
  # independent checks and peers of the readers, writers and geometry algorithms:
  # VTK surface filters, GEOS, a second triangulator, a mesh simplifier, CGAL's
  # Hausdorff distance, property-based text generation, Delaunay tetrahedra
  python3-vtk9 libgeos-dev python3-mapbox-earcut libmeshoptimizer-dev libcgal-dev
  python3-hypothesis python3-scipy
  # readers of the GeoJSON and DXF writers' files, and the JSON peer of their benchmark
  python3-ezdxf rapidjson-dev
  # readers of the KML writer's documents and COLLADA models (with its schema)
  python3-fastkml python3-collada
  # IFC++ reads the IFC writer's files, places every product type beside the IFC
  # reader and is the IFC reader's benchmark peer;
  # it needs the en_US.UTF-8 locale data (made into the build tree)
  libifcplusplus-dev locales
  # the program's tests: a display, a private D-Bus session with a Secret Service
  xvfb xauth dbus dbus-x11 gnome-keyring
  # browser tests of the page through the loopback host (driven by playwright-core)
  chromium
  # PNG textures of the writers (libpng), checked by an independent validator and PIL
  libpng-dev pngcheck python3-pil
  # HDF5 arrays (the RESQML reader's datasets), the blosc filter built into
  # the HDF5 layer, and h5py with Debian's blosc plugin and h5dump as their
  # independent writer and reader in the tests
  libhdf5-dev libblosc-dev python3-h5py hdf5-tools hdf5-filter-plugin-blosc-serial
  # segyio: the independent SEG-Y reader and writer of the tests, its C library
  # the peer of the SEG-Y benchmark
  python3-segyio libsegyio-dev
  # mesh files (STL, OBJ) read back by independent readers, and the OBJ benchmark's peer
  python3-stl python3-meshio python3-tinyobjloader libtinyobjloader-dev assimp-utils
  # GLB files read back in the glTF writer's tests
  libtinygltf-dev
  # the mesh simplifier beside which the 3D Tiles benchmark runs
  gltfpack
  # netCDF grids (netCDF-C), with ncgen, ncdump and python3-netcdf4 as the
  # tests' independent writers and readers
  libnetcdf-dev netcdf-bin python3-netcdf4
  # the VTK reader's block compressors (its XML goes through pugixml, above)
  zlib1g-dev liblz4-dev liblzma-dev
  # the coverage-guided engine of scripts/fuzz.sh (its run time and libFuzzer-style driver)
  afl++
  # section drawings: font metrics (FreeType) and the fonts built in; the
  # drawings' independent renderer and font reader in the tests
  libfreetype-dev ttf-bitstream-vera fonts-liberation2 librsvg2-bin python3-fonttools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The proxy daemons are started by the tests on their own ports; keep the
  # packaged system services from occupying the default ones.
  for svc in tinyproxy danted; do
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
else
  echo "setup: all packages present"
fi

# Front end: npm packages from frontend/package-lock.json (Node and npm come
# with the machine), installed when node_modules is missing or older than the lock.
frontend_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/frontend"
if [ -f "$frontend_dir/package-lock.json" ]; then
  if [ ! -f "$frontend_dir/node_modules/.package-lock.json" ] ||
     [ "$frontend_dir/package-lock.json" -nt "$frontend_dir/node_modules/.package-lock.json" ]; then
    echo "setup: npm ci in frontend/"
    (cd "$frontend_dir" && npm ci --no-audit --no-fund && touch node_modules/.package-lock.json)
  fi
fi

# Test peers of the trace export (tools/otlp-peer/): a collector, a
# reference exporter and a trace-context parser on Node's own gRPC and
# protobuf stack. The build also compiles the trace .proto files this
# package ships, so it is installed the same way as the front end.
otlp_peer_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/otlp-peer"
if [ ! -f "$otlp_peer_dir/node_modules/.package-lock.json" ] ||
   [ "$otlp_peer_dir/package-lock.json" -nt "$otlp_peer_dir/node_modules/.package-lock.json" ]; then
  echo "setup: npm ci in tools/otlp-peer/"
  (cd "$otlp_peer_dir" && npm ci --no-audit --no-fund && touch node_modules/.package-lock.json)
fi

# Independent readers of the format writers' files (tools/format-peers/):
# dxf-parser for DXF drawings, @tmcw/togeojson for KML documents, web-ifc for
# IFC files, and the others its package.json lists.
format_peers_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/format-peers"
if [ ! -f "$format_peers_dir/node_modules/.package-lock.json" ] ||
   [ "$format_peers_dir/package-lock.json" -nt "$format_peers_dir/node_modules/.package-lock.json" ]; then
  echo "setup: npm ci in tools/format-peers/"
  (cd "$format_peers_dir" && npm ci --no-audit --no-fund && touch node_modules/.package-lock.json)
fi
