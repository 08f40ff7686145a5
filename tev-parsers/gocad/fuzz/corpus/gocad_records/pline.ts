GOCAD PLine 1
HEADER {
name:fault trace A
*line*color:#ff8000
}
ZPOSITIVE Elevation
ILINE
VRTX 10 0 0 -5
VRTX 11 1 0 -6
VRTX 12 2 0 -7
SEG 10 11
SEG 11 12
ILINE
VRTX 20 0 5 -5
SEG 20 12
END
