<?php
// Setup page: creates the application's tables. Safe to open again: what exists is kept.

declare(strict_types=1);
require dirname(__DIR__) . '/common.php';

const TITLE = 'Quorlane ERP — setup';

$db = null;
try {
    $db = dbSettings();
    $pdo = connect($db);
    $existed = $pdo->query("SHOW TABLES LIKE 'notices'")->fetchColumn() !== false;
    $pdo->exec(NOTICES_TABLE_SQL);
} catch (Throwable $e) {
    showDatabaseProblem(TITLE, $db, $e);
    exit;
}

pageStart(TITLE);
echo '<p class="status">Setup complete: the database "', h($db['name']), '" is ready',
    $existed ? ' (its tables were already there).' : ' (its tables have been created).', "</p>\n";
echo '<p><a href="/">Go to the start page</a></p>', "\n";
pageEnd();
