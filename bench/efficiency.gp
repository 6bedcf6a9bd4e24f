# The library against its floor on the paced cable, and lrzsz's XMODEM where it ran. Called with
# data (the benchmark's efficiency.dat), out (a PNG) and note (what was left out, or empty).
# Above: line efficiency, each series of the library solid, its floor dashed in the same colour,
# XMODEM as points; below: the library / floor ratio of each series. A figure not measured is
# NaN in the data, which gnuplot leaves out rather than drawing it at 0.
set terminal pngcairo size 1000,950 noenhanced
set output out
set datafile missing NaN
set logscale x
set xrange [1000:160000]
set xtics ("1200" 1200, "2400" 2400, "9600" 9600, "38400" 38400, "115200" 115200)
set grid
set multiplot layout 2,1 title "The library against the floor on a cable paced at the bit rate".(note eq "" ? "" : "\n".note)
set ylabel "payload bytes / (bit rate / 10)"
set yrange [0.75:1.01]
set key bottom left
plot for [i=0:5] data using 1:(column(2+2*i)) with linespoints lw 2 pt 7 lc i+1 title columnheader(2+2*i), \
     for [i=0:5] data using 1:(column(3+2*i)) with lines dt 2 lc i+1 notitle, \
     data using 1:14 with points pt 5 ps 1.5 lc rgb "black" title columnheader(14), \
     data using 1:15 with points pt 9 ps 1.5 lc rgb "gray40" title columnheader(15)
set ylabel "library / floor"
set xlabel "bit/s (above, dashed: each series' floor)"
set yrange [0.97:1.02]
plot for [i=0:5] data using 1:(column(2+2*i)/column(3+2*i)) with linespoints lw 2 pt 7 lc i+1 title columnheader(2+2*i), \
     0.995 with lines dt 3 lw 2 lc rgb "red" title "goal 0.995"
unset multiplot
