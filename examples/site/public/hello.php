<?php
// A PHP page of the example site, served through php-fpm.
$show = fn($value) => htmlspecialchars((string) $value, ENT_QUOTES, 'UTF-8');
?><!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>PHP on KestroHTTP</title></head>
<body>
<h1>Hello from PHP <?= $show(PHP_VERSION) ?></h1>
<ul>
<li>Server: <?= $show($_SERVER['SERVER_SOFTWARE'] ?? '') ?></li>
<li>Protocol: <?= $show($_SERVER['SERVER_PROTOCOL'] ?? '') ?></li>
<li>Script: <?= $show($_SERVER['SCRIPT_NAME'] ?? '') ?></li>
<li>Query: <?= $show($_SERVER['QUERY_STRING'] ?? '') ?></li>
</ul>
<p><a href="/">Back</a></p>
</body>
</html>
