#!/usr/bin/env bash
# Draws the bench's chart: each figure of the client over its target (1 = on target,
# green where it is met), on a log scale. Input: results/chart.dat from bench.py.
# Usage: bench/chart.sh DATA PNG
set -euo pipefail
data=$1
png=$2
command -v gnuplot >/dev/null || { echo "bench: no gnuplot, no chart" >&2; exit 0; }
gnuplot <<GP
set terminal pngcairo size 1200,640 font "DejaVu Sans,10"
set output "$png"
set title "Karvesta client: each figure over its target (green: target met)"
set datafile separator "\t"
set style fill solid 0.8 border -1
set boxwidth 0.7
set logscale y
set yrange [0.01:*]
set ylabel "figure / target (log scale)"
set xtics rotate by -35 left noenhanced
set bmargin 13
set rmargin 16
set grid ytics
unset key
plot "$data" using 0:2:(\$3 > 0 ? 0x3a9a4a : 0xc0392b):xtic(1) with boxes lc rgb variable, \
     1 with lines lw 2 lc rgb "#333333"
GP
