# The plot of bench/fleet.sh: token requests a second at the provider, on the
# agents' time line, scaled to 100,000 devices (left) and as measured for the
# fleet (right). Called with csv, marks (the phases' times) and png set.
load marks
set terminal pngcairo size 1200,600 font ",11"
set output png
set datafile separator ","
set key top left
set xlabel "time from the fleet's start (agent hours)"
set ylabel "token requests a second, scaled to 100,000 devices"
set y2label sprintf("token requests a second, the %d agents", agents)
set link y2 via y / scale inverse y * scale
set ytics nomirror
set y2tics
set grid ytics
set yrange [0:*]
set xrange [0:*]
set title sprintf("Identity provider's token requests: %d agents at x%d through a %.0f-minute outage of the statistics service", \
    agents, speed, (outage_end - outage_start) / 60.0)
set object 1 rect from outage_start / 3600.0, graph 0 to outage_end / 3600.0, graph 1 \
    fillcolor rgb "#f2d7d5" fillstyle solid 0.5 noborder behind
set label 1 "service answers 503" at (outage_start + outage_end) / 7200.0, graph 0.95 center
set arrow 1 from drained / 3600.0, graph 0 to drained / 3600.0, graph 1 nohead dashtype 2 linecolor rgb "#555555"
set label 2 " backlog drained" at drained / 3600.0, graph 0.85 left
plot csv using ($1 / 3600.0):6 every ::1 with steps linecolor rgb "#9fb6cd" title sprintf("per %d agent-seconds", bucket), \
     csv using ($1 / 3600.0):7 every ::1 with lines linewidth 2.5 linecolor rgb "#1f4e79" title sprintf("mean over %d s (one period)", period)
