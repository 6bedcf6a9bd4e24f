# Line efficiency against bit rate on the paced cable: our block sizes and modes beside lrzsz's
# XMODEM-CRC and XMODEM-1K. Called with data (the benchmark's efficiency.dat) and out (a PNG).
set terminal pngcairo size 900,600 noenhanced
set output out
set title "Line efficiency on a cable paced at the bit rate"
set xlabel "bit/s"
set ylabel "payload bytes / (bit rate / 10)"
set logscale x
set xrange [7000:160000]
set xtics ("9600" 9600, "38400" 38400, "115200" 115200)
set yrange [0.5:1.02]
set key bottom left
set grid
plot for [i=2:9] data using 1:i with linespoints title columnheader(i)
