@0xf979cc609c1b02d3;

# The echo call of the Cap'n Proto comparison (CapnpRoundTrip.cpp): the reply carries the
# request's bytes back.
interface Echo {
  echo @0 (data :Data) -> (data :Data);
}
