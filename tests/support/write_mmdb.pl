#!/usr/bin/perl
# Writes small MaxMind DBs for tests: write_mmdb.pl OUT TYPE SHAPE NET=VALUE ... [-- OUT TYPE SHAPE ...]
# (several databases separated by "--" in one run: loading the writer is the slow part).
# SHAPE: country (country.iso_code), text (a text record), textarray (texts, comma-separated),
# asn (GeoLite2 map, VALUE "number:organisation"), ipinfo (asn/name map, VALUE "AS1:name").
# IPv4 networks go into the IPv6 tree as ::a.b.c.d/(96+n); reserved networks are kept.
use strict; use warnings;
use MaxMind::DB::Writer::Tree;
use MaxMind::DB::Writer::Serializer;
# A root array carries no element type of its own: texts.
{
  no warnings 'redefine';
  my $orig = \&MaxMind::DB::Writer::Serializer::_encode_array;
  *MaxMind::DB::Writer::Serializer::_encode_array = sub { my ($s, $a, $t) = @_; $orig->($s, $a, $t // 'utf8_string') };
}
my %types = (country => 'map', iso_code => 'utf8_string', autonomous_system_number => 'uint32',
  autonomous_system_organization => 'utf8_string', asn => 'utf8_string', name => 'utf8_string');
my %root = (country => 'map', asn => 'map', ipinfo => 'map', text => 'utf8_string', textarray => 'array');
my @groups = ([]);
for my $a (@ARGV) { if ($a eq '--') { push @groups, []; } else { push @{$groups[-1]}, $a; } }
for my $g (@groups) {
  my ($out, $type, $shape, @pairs) = @$g;
  my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, database_type => $type,
    languages => ['en'], description => { en => 'test' }, remove_reserved_networks => 0,
    root_data_type => $root{$shape}, map_key_type_callback => sub { $types{$_[0]} });
  for my $p (@pairs) {
    my ($net, $v) = split /=/, $p, 2;
    if ($net =~ m{^(\d+\.\d+\.\d+\.\d+)/(\d+)$}) { $net = "::$1/" . (96 + $2); }
    my $data;
    if ($shape eq 'country') { $data = { country => { iso_code => $v } }; }
    elsif ($shape eq 'asn') { my ($n, $o) = split /:/, $v, 2; $data = { autonomous_system_number => $n, autonomous_system_organization => $o }; }
    elsif ($shape eq 'ipinfo') { my ($n, $o) = split /:/, $v, 2; $data = { asn => $n, name => $o }; }
    elsif ($shape eq 'text') { $data = $v; }
    else { $data = [ split /,/, $v ]; }
    $tree->insert_network($net, $data);
  }
  open my $fh, '>:raw', $out or die "open $out: $!";
  $tree->write_tree($fh);
  close $fh;
}
